// The control panel as corvane-control draws it, with 200 history lines, for the peers that
// compare our binding with Dear ImGui's official backends: both draw exactly this. The
// history moves by one reading a frame, as it does while the board streams.
#pragma once

#include <cmath>
#include <cstdio>

#include "imgui.h"

constexpr int PANEL_HISTORY = 200;
constexpr int FRAMES_LINE_EVERY = 6;  // "frames N" on standard output, for the bench's count

struct PanelReading {
    float w, x, y, z;
};

// Reading k of a slow tumble about a tilted axis.
inline PanelReading panelReading(long k)
{
    const float half = 0.004f * float(k);
    const float s = std::sin(half);
    return {std::cos(half), 0.48f * s, 0.80f * s, 0.36f * s};
}

// The calls of corvane-control's panel, in its order; nothing is connected or disconnected.
inline void drawPeerPanel(long frame)
{
    const char *format = "w: %.4f x: %.4f y: %.4f z: %.4f";
    const PanelReading q = panelReading(frame + PANEL_HISTORY - 1);

    ImGui::Text("Orientation of the MCU");
    ImGui::Text(format, q.w, q.x, q.y, q.z);
    ImGui::Text("Connection to MCU: ");
    ImGui::BeginDisabled(true);
    ImGui::Button("Connect", ImVec2(0.0f, 0.0f));
    ImGui::EndDisabled();
    ImGui::SameLine(0.0f, -1.0f);
    ImGui::BeginDisabled(false);
    ImGui::Button("Disconnect", ImVec2(0.0f, 0.0f));
    ImGui::EndDisabled();

    ImGui::BeginChild("History", ImVec2(0.0f, 300.0f), ImGuiChildFlags_Borders, ImGuiWindowFlags_HorizontalScrollbar);
    for (int i = 0; i < PANEL_HISTORY; i++) {
        const PanelReading e = panelReading(frame + i);
        ImGui::Text(format, e.w, e.x, e.y, e.z);
    }
    if (ImGui::GetScrollY() >= ImGui::GetScrollMaxY()) ImGui::SetScrollHereY(1.0f);
    ImGui::EndChild();
}

// Counts a frame; every FRAMES_LINE_EVERY frames says how many there were.
inline void countFrame(long &frames)
{
    if (++frames % FRAMES_LINE_EVERY == 0) {
        std::printf("frames %ld\n", frames);
        std::fflush(stdout);
    }
}

// placeholder until the binding lands
#include "rlImGui.h"
#include "imgui.h"
void rlImGuiSetup(bool dark) { ImGui::CreateContext(); if (dark) ImGui::StyleColorsDark(); ImGui::GetIO().Fonts->AddFontDefault(); }
void rlImGuiBegin() {}
void rlImGuiEnd() {}

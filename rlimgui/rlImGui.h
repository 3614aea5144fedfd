// Dear ImGui on raylib: platform and renderer in one small binding.
#pragma once

// Creates the Dear ImGui context and sets up style, font and backend; needs no window yet.
void rlImGuiSetup(bool dark);
// Starts a Dear ImGui frame from raylib's time, window and input.
void rlImGuiBegin();
// Ends the frame and draws it over what raylib has drawn so far.
void rlImGuiEnd();

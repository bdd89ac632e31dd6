#pragma once
// Texts and addresses the windows share.

namespace ui {

constexpr const char* kWindowTitle = "PontraForCVS Ⅱ";
constexpr const char* kHomePage = "https://example.com/";
constexpr const char* kOpenMessageName = "PONTRAOPEN";

// 1 when the command line held "-X473"; the server panel opens the gate only then.
int debugMode();
void setDebugMode(int on);

}  // namespace ui

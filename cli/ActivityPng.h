// An SVG picture as PNG bytes, drawn by Qt Svg onto an image of the
// picture's own size (the full build only: it needs Qt Gui). Creates the
// QGuiApplication that text needs, on the offscreen platform, when the
// process has none, and ends it before returning. Main thread only.
#pragma once

#include <string>

namespace batsift {

// False with the reason when the SVG does not parse or the PNG cannot be made.
bool renderSvgAsPng(const std::string& svg, std::string* png, std::string* error);

}  // namespace batsift

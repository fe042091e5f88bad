// The window follows the desktop's light or dark appearance. A platform theme
// that gives Qt a dark palette is used as it is; otherwise a desktop that
// asks for dark (GNOME's color-scheme "prefer-dark", a GTK theme named
// "…:dark" or "…-dark") gets the Fusion style with a dark palette. The colours
// the window draws itself (message line, warnings) come from here so they
// stay readable on either. Main thread only.
#pragma once

#include <QColor>
#include <QPalette>
#include <QString>

class QApplication;

namespace batsift {

// Whether the palette is a dark one (light text on a dark window).
bool isDark(const QPalette& palette);

// Whether the desktop asks for a dark appearance, from the GTK theme name
// (GTK_THEME) and GNOME's color-scheme as gsettings reports it.
bool desktopPrefersDark(const QString& gtkTheme, const QString& colorScheme);

// The Fusion style's palette in dark colours.
QPalette darkPalette();

// Sets app's style and palette to follow the desktop (see above).
void followDesktopAppearance(QApplication& app);

// Text colours for the message line on palette: faults, and outcomes.
QColor errorTextColor(const QPalette& palette);
QColor noticeTextColor(const QPalette& palette);
// Remarks beside a setting, and the background of a field whose value is refused.
QColor remarkTextColor(const QPalette& palette);
QColor invalidFieldColor(const QPalette& palette);

}  // namespace batsift

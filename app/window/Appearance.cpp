/*
 * Chooses between a light and a dark look and supplies colours that suit either. At startup the
 * palette in force is examined first, then the desktop's settings, and only a wish for dark that
 * the palette does not yet meet changes the style. The colour functions keep no state: each judges
 * the palette it is given, so they also fit a palette set by the platform.
 */
#include "window/Appearance.h"

#include <QApplication>
#include <QProcess>
#include <QStyleFactory>

namespace batsift {

bool isDark(const QPalette& palette) {
    // Compares the two colours with each other instead of with a fixed limit; equal lightness
    // counts as light.
    return palette.color(QPalette::Window).lightness() < palette.color(QPalette::WindowText).lightness();
}

bool desktopPrefersDark(const QString& gtkTheme, const QString& colorScheme) {
    const QString theme = gtkTheme.trimmed().toLower();
    if (theme.endsWith(":dark") || theme.endsWith("-dark")) return true;
    // gsettings prints the value in quotes with a line break after it, so the text is searched and
    // not compared whole.
    return colorScheme.contains("prefer-dark");
}

QPalette darkPalette() {
    QPalette p;
    const QColor window(45, 45, 48), base(30, 30, 32), text(225, 225, 225), disabled(127, 127, 127);
    p.setColor(QPalette::Window, window);
    p.setColor(QPalette::WindowText, text);
    p.setColor(QPalette::Base, base);
    p.setColor(QPalette::AlternateBase, window);
    p.setColor(QPalette::ToolTipBase, base);
    p.setColor(QPalette::ToolTipText, text);
    p.setColor(QPalette::PlaceholderText, disabled);
    p.setColor(QPalette::Text, text);
    p.setColor(QPalette::Button, window);
    p.setColor(QPalette::ButtonText, text);
    p.setColor(QPalette::BrightText, Qt::red);
    p.setColor(QPalette::Link, QColor(90, 160, 255));
    p.setColor(QPalette::Highlight, QColor(50, 110, 200));
    p.setColor(QPalette::HighlightedText, Qt::white);
    p.setColor(QPalette::Light, window.lighter(150));
    p.setColor(QPalette::Midlight, window.lighter(125));
    p.setColor(QPalette::Mid, window.darker(120));
    p.setColor(QPalette::Dark, window.darker(150));
    p.setColor(QPalette::Shadow, Qt::black);
    // The calls above set a role for every colour group, so the disabled shades must come after
    // them or they would be overwritten.
    for (QPalette::ColorRole role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText}) {
        p.setColor(QPalette::Disabled, role, disabled);
    }
    return p;
}

void followDesktopAppearance(QApplication& app) {
    if (isDark(QApplication::palette())) return;  // the platform theme is dark already
    QString scheme;
    QProcess gsettings;
    // The caller waits for the answer, for one second at most. On a timeout or a failed start
    // scheme stays empty, which does not ask for dark.
    gsettings.start("gsettings", {"get", "org.gnome.desktop.interface", "color-scheme"});
    // Not there (no GNOME settings): the GTK theme name alone decides.
    if (gsettings.waitForFinished(1000) && gsettings.exitStatus() == QProcess::NormalExit) {
        scheme = QString::fromUtf8(gsettings.readAllStandardOutput());
    }
    if (!desktopPrefersDark(qEnvironmentVariable("GTK_THEME"), scheme)) return;
    // Fusion draws its controls from the palette, so the dark colours reach them all. The
    // application takes ownership of the style.
    app.setStyle(QStyleFactory::create("Fusion"));
    app.setPalette(darkPalette());
}

QColor errorTextColor(const QPalette& palette) {
    return isDark(palette) ? QColor(255, 120, 110) : QColor(176, 0, 0);
}

QColor noticeTextColor(const QPalette& palette) {
    return isDark(palette) ? QColor(150, 210, 150) : QColor(48, 80, 48);
}

QColor remarkTextColor(const QPalette& palette) {
    return isDark(palette) ? QColor(220, 200, 140) : QColor(96, 80, 32);
}

// This is a background, so the shades go the other way from the text colours: deep red under light
// text, pale red under dark text.
QColor invalidFieldColor(const QPalette& palette) {
    return isDark(palette) ? QColor(110, 35, 35) : QColor(255, 216, 216);
}

}  // namespace batsift

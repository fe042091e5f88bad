/*
 * Copies the window's choices between a WindowChoices and the "window" group of a QSettings store.
 * Saving writes the fields as they stand; the checks are made on loading, where a pop-up index or
 * check box that can't be used gives way to its default. Texts and the geometry are taken
 * unchecked and come back empty when absent. The two methods share their keys only as literals, so
 * a key changed in one must change in the other.
 */
#include "window/WindowChoices.h"

namespace batsift {
namespace {

// Each count is one more than the highest index load() accepts: with 4, a saved 3 is kept and a
// saved 4 falls back. A pop-up that gains an item needs its count raised here.
constexpr int kBlockSizeItems = 4;
constexpr int kFirstTickItems = 3;
constexpr int kFileFormatItems = 3;
constexpr int kKeepBlocksItems = 2;

// A missing key or text that is no number leaves ok false, so it isn't mistaken for index 0.
int indexOr(const QSettings& s, const char* key, int items, int fallback) {
    bool ok = false;
    const int v = s.value(key).toInt(&ok);
    return ok && v >= 0 && v < items ? v : fallback;
}

bool boolOr(const QSettings& s, const char* key, bool fallback) {
    const QVariant v = s.value(key);
    // QSettings gives back a stored bool as the text "true" or "false" from a file.
    if (v.typeId() == QMetaType::Bool) return v.toBool();
    // The match is exact: "True", "1" or a missing key's empty text gives the fallback.
    const QString t = v.toString();
    if (t == "true") return true;
    if (t == "false") return false;
    return fallback;
}

}  // namespace

WindowChoices WindowChoices::load(QSettings& settings) {
    // Holds the member initialisers' values, so the defaults are set in the struct alone.
    const WindowChoices first;
    WindowChoices c;
    settings.beginGroup("window");
    c.sourceFolder = settings.value("sourceFolder").toString();
    c.outputFolder = settings.value("outputFolder").toString();
    c.prefix = settings.value("prefix").toString();
    c.blockSizeIndex = indexOr(settings, "blockSizeIndex", kBlockSizeItems, first.blockSizeIndex);
    c.firstTickIndex = indexOr(settings, "firstTickIndex", kFirstTickItems, first.firstTickIndex);
    c.saveOutputFiles = boolOr(settings, "saveOutputFiles", first.saveOutputFiles);
    c.showPreview = boolOr(settings, "showPreview", first.showPreview);
    c.stopWhenFound = boolOr(settings, "stopWhenFound", first.stopWhenFound);
    c.fullSpeed = boolOr(settings, "fullSpeed", first.fullSpeed);
    c.showCallMarks = boolOr(settings, "showCallMarks", first.showCallMarks);
    c.fileFormatIndex = indexOr(settings, "fileFormatIndex", kFileFormatItems, first.fileFormatIndex);
    c.keepBlocksIndex = indexOr(settings, "keepBlocksIndex", kKeepBlocksItems, first.keepBlocksIndex);
    c.windowGeometry = settings.value("geometry").toByteArray();
    // Without this, the caller's next keys would land under "window/" too.
    settings.endGroup();
    return c;
}

void WindowChoices::save(QSettings& settings) const {
    settings.beginGroup("window");
    settings.setValue("sourceFolder", sourceFolder);
    settings.setValue("outputFolder", outputFolder);
    settings.setValue("prefix", prefix);
    settings.setValue("blockSizeIndex", blockSizeIndex);
    settings.setValue("firstTickIndex", firstTickIndex);
    settings.setValue("saveOutputFiles", saveOutputFiles);
    settings.setValue("showPreview", showPreview);
    settings.setValue("stopWhenFound", stopWhenFound);
    settings.setValue("fullSpeed", fullSpeed);
    settings.setValue("showCallMarks", showCallMarks);
    settings.setValue("fileFormatIndex", fileFormatIndex);
    settings.setValue("keepBlocksIndex", keepBlocksIndex);
    settings.setValue("geometry", windowGeometry);
    settings.endGroup();
    // Writes pending changes out now instead of waiting for QSettings to do so later.
    settings.sync();
}

}  // namespace batsift

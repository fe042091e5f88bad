// "Detector Settings…": the fifteen keys of the settings store with a caption,
// the unit of the stored value and the current value, or the default shown as
// such where the key is absent. Values are checked as they are typed; the
// dialog cannot be accepted while one is invalid. Accepting writes the store
// (an emptied field removes the key, so the default applies); the detector
// reads the store at every block. Main thread only.
#pragma once

#include <QDialog>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <map>
#include <string>

#include "SettingsStore.h"

namespace batsift {

class SettingsDialog : public QDialog {
    Q_OBJECT
public:
    SettingsDialog(SettingsStore& store, QWidget* parent = nullptr);

    QLineEdit* editFor(const std::string& key) const { return edits_.at(key); }
    bool canSave() const;
    void resetKey(const std::string& key);
    void resetAll();

public slots:
    void accept() override;

private:
    void validate();

    SettingsStore& store_;
    std::map<std::string, QLineEdit*> edits_;
    QLabel* problem_ = nullptr;
    QDialogButtonBox* buttons_ = nullptr;
};

}  // namespace batsift

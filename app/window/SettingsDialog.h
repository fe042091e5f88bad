// "Detector Settings…": the fifteen keys of the settings store with a caption,
// the unit of the stored value and the current value, or the default shown as
// such where the key is absent. Numbers are typed into fields and checked as
// they are typed; the dialog cannot be accepted while one is invalid. The
// boolean key (useHyst) is a check box that says "(default)" while the key is
// absent. Accepting writes the store (an emptied field or a reset check box
// removes the key, so the default applies); the detector reads the store at
// every block. A key that every run replaces at its start (zfthreshold) has a
// note under its field saying so. Main thread only.
#pragma once

#include <QCheckBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <map>
#include <optional>
#include <string>

#include "base/SettingsStore.h"

namespace batsift {

class SettingsDialog : public QDialog {
    Q_OBJECT
public:
    SettingsDialog(SettingsStore& store, QWidget* parent = nullptr);

    // The field of a numeric key, the check box of the boolean key.
    QLineEdit* editFor(const std::string& key) const { return edits_.at(key); }
    QCheckBox* checkFor(const std::string& key) const { return checks_.at(key).box; }
    bool canSave() const;
    void resetKey(const std::string& key);
    void resetAll();

public slots:
    void accept() override;

private:
    void validate();
    void showCheckState(const std::string& key);

    struct Check {
        QCheckBox* box = nullptr;
        bool defaultValue = false;
        std::optional<bool> value;  // nothing: the key is absent (or not a boolean) and the default applies
    };

    SettingsStore& store_;
    std::map<std::string, QLineEdit*> edits_;
    std::map<std::string, Check> checks_;
    QLabel* problem_ = nullptr;
    QDialogButtonBox* buttons_ = nullptr;
};

}  // namespace batsift

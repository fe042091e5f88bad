/*
 * Builds a grid with one row per entry of detectorSettings() and holds the edits in the widgets
 * until accept() carries them to the store. A numeric key's pending value is the text of its line
 * edit; a boolean key's is Check::value, since a box alone cannot tell an explicit choice from the
 * default. Typing in or clearing a field runs validate(), which rechecks the numeric fields and
 * switches the OK button; canSave() and accept() read the outcome from that button. Both maps must
 * be filled before validate() or accept() looks up a key.
 */
#include "window/SettingsDialog.h"

#include <QGridLayout>
#include <QSignalBlocker>
#include <QPushButton>
#include <QVBoxLayout>

#include "settings/SettingsCatalog.h"
#include "window/Appearance.h"

namespace batsift {

SettingsDialog::SettingsDialog(SettingsStore& store, QWidget* parent) : QDialog(parent), store_(store) {
    setWindowTitle("Detector Settings");
    setWindowModality(Qt::WindowModal);
    QVBoxLayout* outer = new QVBoxLayout(this);
    QLabel* note = new QLabel(
        "Empty fields use the default shown in grey. Changes apply from the next block measured, also in a "
        "paused run.");
    note->setWordWrap(true);
    outer->addWidget(note);

    QGridLayout* grid = new QGridLayout;
    int row = 0;
    for (const SettingInfo& s : detectorSettings()) {
        const std::string key = s.key;
        QLabel* caption = new QLabel(QString("%1<br><small><tt>%2</tt></small>").arg(s.caption, s.key));
        QWidget* field = nullptr;
        if (s.isBool) {
            Check c;
            c.box = new QCheckBox;
            c.box->setObjectName(s.key);
            c.defaultValue = parseSettingNumber(s.defaultText).value_or(0.0) != 0.0;
            if (std::optional<std::string> v = store.objectForKey(s.key)) {
                std::string normalised;
                // A stored text that does not validate leaves value empty, as an absent key does:
                // the box shows the default, and accepting removes the key.
                if (validateSetting(s, *v, &normalised, nullptr)) c.value = normalised == "true";
            }
            c.box->setChecked(c.value.value_or(c.defaultValue));
            // Connected after setChecked() because the handler looks up a checks_ entry that is
            // added further down, and loading must not count as a choice. The key is captured by
            // value: the loop's string is gone by the time the box is toggled.
            connect(c.box, &QCheckBox::toggled, this, [this, key](bool on) {
                checks_.at(key).value = on;
                showCheckState(key);
            });
            field = c.box;
            checks_[key] = c;
            showCheckState(key);
        } else {
            QLineEdit* edit = new QLineEdit;
            edit->setObjectName(s.key);
            edit->setPlaceholderText(QString("%1 (default)").arg(s.defaultText));
            if (std::optional<std::string> v = store.objectForKey(s.key)) edit->setText(QString::fromStdString(*v));
            edit->setMaximumWidth(140);
            // Connected after setText(): validate() needs the edits_ entries of all numeric keys
            // as well as problem_ and buttons_, which do not exist yet inside this loop.
            connect(edit, &QLineEdit::textChanged, this, &SettingsDialog::validate);
            field = edit;
            edits_[key] = edit;
        }
        QPushButton* reset = new QPushButton("Reset");
        reset->setToolTip("Remove the stored value: the default applies");
        connect(reset, &QPushButton::clicked, this, [this, key] { resetKey(key); });
        grid->addWidget(caption, row, 0);
        grid->addWidget(field, row, 1);
        grid->addWidget(new QLabel(s.isBool ? QString() : QString(s.unit)), row, 2);
        grid->addWidget(reset, row, 3);
        ++row;
        const std::string runNote = runOverrideNote(key);
        if (!runNote.empty()) {
            QLabel* n = new QLabel(QString::fromStdString(runNote));
            n->setObjectName(QString::fromStdString(key + "Note"));
            n->setWordWrap(true);
            n->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Minimum);
            n->setTextInteractionFlags(Qt::TextSelectableByMouse);  // the command can be copied
            n->setStyleSheet(QString("color: %1; font-size: small;").arg(remarkTextColor(palette()).name()));
            field->setToolTip(n->text());
            grid->addWidget(n, row, 0, 1, 4);
            ++row;
        }
    }
    outer->addLayout(grid);
    problem_ = new QLabel;
    problem_->setStyleSheet(QString("color: %1;").arg(errorTextColor(palette()).name()));
    outer->addWidget(problem_);
    buttons_ = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel | QDialogButtonBox::RestoreDefaults);
    buttons_->button(QDialogButtonBox::RestoreDefaults)->setText("Reset All");
    connect(buttons_, &QDialogButtonBox::accepted, this, &SettingsDialog::accept);
    connect(buttons_, &QDialogButtonBox::rejected, this, &SettingsDialog::reject);
    connect(buttons_->button(QDialogButtonBox::RestoreDefaults), &QPushButton::clicked, this, &SettingsDialog::resetAll);
    outer->addWidget(buttons_);
    // A bad text already in the store is marked at once, and OK starts disabled until it is
    // corrected or emptied.
    validate();
}

bool SettingsDialog::canSave() const { return buttons_->button(QDialogButtonBox::Ok)->isEnabled(); }

// Changes the dialog alone; the store follows on accept(). Clearing a field that held text emits
// textChanged and so runs validate(). A key in neither map throws std::out_of_range.
void SettingsDialog::resetKey(const std::string& key) {
    auto c = checks_.find(key);
    if (c == checks_.end()) {
        edits_.at(key)->clear();
        return;
    }
    {
        // Keeps the toggled handler from recording the default as an explicit choice.
        QSignalBlocker quiet(c->second.box);
        c->second.box->setChecked(c->second.defaultValue);
    }
    // Needed even when the box does not move: with default on and value true, the label goes from
    // "on" to "on (default)" and accepting removes the key.
    c->second.value.reset();
    showCheckState(key);
}

void SettingsDialog::resetAll() {
    for (auto& [key, edit] : edits_) edit->clear();
    for (auto& [key, check] : checks_) resetKey(key);
}

void SettingsDialog::showCheckState(const std::string& key) {
    const Check& c = checks_.at(key);
    c.box->setText(QString(c.box->isChecked() ? "on" : "off") + (c.value ? "" : " (default)"));
}

void SettingsDialog::validate() {
    QString problems;
    for (const SettingInfo& s : detectorSettings()) {
        if (s.isBool) continue;  // a check box is always valid
        QLineEdit* edit = edits_.at(s.key);
        const std::string text = edit->text().trimmed().toStdString();
        std::string error;
        const bool ok = text.empty() || validateSetting(s, text, nullptr, &error);
        edit->setStyleSheet(ok ? "" : QString("background: %1;").arg(invalidFieldColor(palette()).name()));
        if (!ok) problems += QString::fromStdString(error) + "\n";
    }
    problem_->setText(problems.trimmed());
    // Tests the untrimmed text: a failure adds at least a line break, so OK is disabled even if
    // its error text is empty.
    buttons_->button(QDialogButtonBox::Ok)->setEnabled(problems.isEmpty());
}

void SettingsDialog::accept() {
    // This public slot can also be called directly, while the OK button is disabled.
    if (!canSave()) return;
    for (const SettingInfo& s : detectorSettings()) {
        if (s.isBool) {
            const Check& c = checks_.at(s.key);
            if (!c.value) {
                store_.removeObject(s.key);
                continue;
            }
            std::optional<std::string> old = store_.objectForKey(s.key);
            // Writes only on a change of meaning: a stored text that parses to 1 stays as it is
            // while the box is on.
            if (!old || parseSettingNumber(*old) != (*c.value ? 1.0 : 0.0)) store_.setObject(s.key, *c.value ? "true" : "false");
            continue;
        }
        const std::string text = edits_.at(s.key)->text().trimmed().toStdString();
        std::string normalised;
        if (text.empty()) {
            store_.removeObject(s.key);
        } else if (validateSetting(s, text, &normalised, nullptr)) {
            // Keep the text as typed where it means the same number.
            std::optional<std::string> old = store_.objectForKey(s.key);
            // With "0.50" stored and "0.5" typed the numbers are equal, so the store keeps "0.50";
            // a different number is stored in its normalised form.
            if (!old || parseSettingNumber(*old) != parseSettingNumber(text)) store_.setObject(s.key, normalised);
        }
    }
    QDialog::accept();
}

}  // namespace batsift

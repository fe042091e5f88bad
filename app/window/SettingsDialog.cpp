#include "SettingsDialog.h"

#include <QGridLayout>
#include <QPushButton>
#include <QVBoxLayout>

#include "SettingsCatalog.h"

namespace batsift {

SettingsDialog::SettingsDialog(SettingsStore& store, QWidget* parent) : QDialog(parent), store_(store) {
    setWindowTitle("Detector Settings");
    setWindowModality(Qt::WindowModal);
    QVBoxLayout* outer = new QVBoxLayout(this);
    QLabel* note = new QLabel(
        "Empty fields use the default shown in grey. Every run start stores 1.5 under \"zfthreshold\", so a "
        "changed level applies only to blocks measured outside a run (navigation before any run). Changes apply "
        "from the next block measured, also in a paused run.");
    note->setWordWrap(true);
    outer->addWidget(note);

    QGridLayout* grid = new QGridLayout;
    int row = 0;
    for (const SettingInfo& s : detectorSettings()) {
        QLabel* caption = new QLabel(QString("%1<br><small><tt>%2</tt></small>").arg(s.caption, s.key));
        QLineEdit* edit = new QLineEdit;
        edit->setObjectName(s.key);
        edit->setPlaceholderText(QString("%1 (default)").arg(s.defaultText));
        if (std::optional<std::string> v = store.objectForKey(s.key)) edit->setText(QString::fromStdString(*v));
        edit->setMaximumWidth(140);
        QPushButton* reset = new QPushButton("Reset");
        reset->setToolTip("Remove the stored value: the default applies");
        const std::string key = s.key;
        connect(reset, &QPushButton::clicked, this, [this, key] { resetKey(key); });
        connect(edit, &QLineEdit::textChanged, this, &SettingsDialog::validate);
        grid->addWidget(caption, row, 0);
        grid->addWidget(edit, row, 1);
        grid->addWidget(new QLabel(s.unit), row, 2);
        grid->addWidget(reset, row, 3);
        edits_[s.key] = edit;
        ++row;
    }
    outer->addLayout(grid);
    problem_ = new QLabel;
    problem_->setStyleSheet("color: #b00000;");
    outer->addWidget(problem_);
    buttons_ = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel | QDialogButtonBox::RestoreDefaults);
    buttons_->button(QDialogButtonBox::RestoreDefaults)->setText("Reset All");
    connect(buttons_, &QDialogButtonBox::accepted, this, &SettingsDialog::accept);
    connect(buttons_, &QDialogButtonBox::rejected, this, &SettingsDialog::reject);
    connect(buttons_->button(QDialogButtonBox::RestoreDefaults), &QPushButton::clicked, this, &SettingsDialog::resetAll);
    outer->addWidget(buttons_);
    validate();
}

bool SettingsDialog::canSave() const { return buttons_->button(QDialogButtonBox::Ok)->isEnabled(); }

void SettingsDialog::resetKey(const std::string& key) { edits_.at(key)->clear(); }

void SettingsDialog::resetAll() {
    for (auto& [key, edit] : edits_) edit->clear();
}

void SettingsDialog::validate() {
    QString problems;
    for (const SettingInfo& s : detectorSettings()) {
        QLineEdit* edit = edits_.at(s.key);
        const std::string text = edit->text().trimmed().toStdString();
        std::string error;
        const bool ok = text.empty() || validateSetting(s, text, nullptr, &error);
        edit->setStyleSheet(ok ? "" : "background: #ffd8d8;");
        if (!ok) problems += QString::fromStdString(error) + "\n";
    }
    problem_->setText(problems.trimmed());
    buttons_->button(QDialogButtonBox::Ok)->setEnabled(problems.isEmpty());
}

void SettingsDialog::accept() {
    if (!canSave()) return;
    for (const SettingInfo& s : detectorSettings()) {
        const std::string text = edits_.at(s.key)->text().trimmed().toStdString();
        std::string normalised;
        if (text.empty()) {
            store_.removeObject(s.key);
        } else if (validateSetting(s, text, &normalised, nullptr)) {
            // Keep the text as typed where it means the same number.
            std::optional<std::string> old = store_.objectForKey(s.key);
            if (!old || parseSettingNumber(*old) != parseSettingNumber(text)) store_.setObject(s.key, normalised);
        }
    }
    QDialog::accept();
}

}  // namespace batsift

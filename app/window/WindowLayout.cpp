// The main window's controls and the card sheet.
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QMenuBar>
#include <QVBoxLayout>

#include "window/ElidedLabel.h"
#include "window/QVAppDelegate.h"
#include "window/WindowInputs.h"
#include "window/WrappingRow.h"

namespace batsift {

// Creates the widgets first, then the menus and connections that refer to them, then the card
// sheet and folder panel, and refreshes the title and control states last. A new control must be
// created before the step that uses it. Widgets made without a parent get one when their layout is
// attached to a widget, and are then deleted along with it.
void QVAppDelegate::buildWindow() {
    window = new QMainWindow;
    window->setObjectName("batsiftMainWindow");
    QWidget* central = new QWidget(window);
    QVBoxLayout* outer = new QVBoxLayout(central);
    outer->setContentsMargins(10, 8, 10, 8);
    outer->setSpacing(6);

    // Source and output.
    QGridLayout* files = new QGridLayout;
    chooseFileButton = new QPushButton("Choose File…");
    chooseDiskButton = new QPushButton("Choose Card…");
    chooseOutputButton = new QPushButton("Output Folder…");
    // Long paths are cut in the middle (the whole path is the tooltip): they never widen the window.
    sourceLabel = new ElidedLabel("no source chosen");
    outputLabel = new ElidedLabel("beside the source (home folder for a card)");
    sourceLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
    outputLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
    filePrefix = new QLineEdit;
    filePrefix->setPlaceholderText("file-name prefix");
    filePrefix->setMaximumWidth(160);
    files->addWidget(new QLabel("Source:"), 0, 0);
    files->addWidget(sourceLabel, 0, 1);
    files->addWidget(chooseFileButton, 0, 2);
    files->addWidget(chooseDiskButton, 0, 3);
    files->addWidget(new QLabel("Output:"), 1, 0);
    files->addWidget(outputLabel, 1, 1);
    files->addWidget(filePrefix, 1, 2);
    files->addWidget(chooseOutputButton, 1, 3);
    // Spare width goes to the path column alone, so the buttons and the prefix field keep their
    // size.
    files->setColumnStretch(1, 1);
    outer->addLayout(files);

    // Run options: they wrap onto a second line when the window is narrow
    // (a small screen, a large font or 150-200 % scaling) rather than being cut off.
    QWidget* optionsArea = new QWidget;
    WrappingRow* opts = new WrappingRow(optionsArea);
    fileSize = new QComboBox;
    // start() hands the chosen index back to blockSizeForIndex(), so the items must stay in index
    // order. The seconds shown assume 2 bytes per sample at 500000 samples a second: 1,000,000
    // bytes would read as 1.00 s.
    for (int i = 0; i < 4; ++i) fileSize->addItem(blockSizeItem(AnalysisRun::blockSizeForIndex(i), 500000));
    fileSize->setCurrentIndex(1);
    refreshTime = new QComboBox;
    // Only the index is used: start() passes it to firstTickDelay(), so changing these texts alone
    // does not change the delay.
    refreshTime->addItems({"0.1 s", "0.2 s", "0.4 s"});
    refreshTime->setCurrentIndex(1);
    analysisOffset = new QLineEdit("0");
    analysisOffset->setMaximumWidth(70);
    saveOutputFiles = new QCheckBox("Save output files");
    showSonaPreview = new QCheckBox("Show preview");
    stopWhenFound = new QCheckBox("Stop when found");
    fullSpeed = new QCheckBox("Full speed");
    fullSpeed->setToolTip("Walk the source as fast as the disk and the cores allow, as batsift scan does, showing "
                          "the latest block a few times a second; off, one block per tick. Stop when found always "
                          "goes block by block.");
    fileFormat = new QComboBox;
    // start() reads the position, not the text: 1 forces raw, 2 forces WAV, and anything else
    // leaves the format unset. Reordering the items would change what is written.
    fileFormat->addItems({"as the source suits", "raw", "WAV"});
    fileFormat->setToolTip("Files of blocks with calls: raw (headerless, as cards hold them) for raw sources and "
                           "cards, WAV with GUANO metadata for recordings, unless chosen here");
    channelChooser = new QComboBox;
    channelChooser->setToolTip("The channel of the recording that is analysed");
    // Empty and hidden at first. start() uses its index only when it holds more than one entry,
    // and otherwise takes channel 0.
    channelChooser->hide();
    keepBlocks = new QComboBox;
    // Index 1 selects KeepRule::Calls in start(); any other index means KeepRule::Any.
    keepBlocks->addItems({"calls or events", "calls only"});
    keepBlocks->setToolTip("Blocks kept as files: those with calls of the zero-crossing detector or an event of the "
                           "event detector over them, or those with calls only (the event detector is not run)");
    opts->addWidget(labelled("Block:", fileSize));
    opts->addWidget(labelled("First tick after:", refreshTime));
    opts->addWidget(labelled("Skip blocks:", analysisOffset));
    opts->addWidget(labelled("File format:", fileFormat));
    opts->addWidget(channelChooser);
    opts->addWidget(labelled("Keep blocks with:", keepBlocks));
    opts->addWidget(saveOutputFiles);
    opts->addWidget(showSonaPreview);
    opts->addWidget(stopWhenFound);
    opts->addWidget(fullSpeed);
    outer->addWidget(optionsArea);

    sonaPanel = new SonagramPanel;
    // sonaPreview is the panel's own view and not a second widget, so zooming through it acts on
    // what the panel shows. Both must be set before buildMenus(), which connects to the panel's
    // marks box.
    sonaPreview = sonaPanel->view();
    // The only item in the outer layout with a stretch factor, so it takes the extra height when
    // the window grows.
    outer->addWidget(buildCallTable(), 1);

    // One row under the picture: the run's buttons, where it is and how fast
    // it goes, and the navigation (the window keeps its height for the picture).
    QHBoxLayout* buttons = new QHBoxLayout;
    startButton = new QPushButton("Start Analysis");
    startButton->setProperty("tag", 0);
    startButton->setDefault(true);
    skipButton = new QPushButton("Skip");
    backButton = new QPushButton("◀ Back");
    forwardButton = new QPushButton("Forward ▶");
    saveButton = new QPushButton("Save Block");
    currentBlock = new QLabel("block –");
    // Room for six digits is reserved from the start, so the progress bar beside it does not shift
    // as the block number gets longer.
    currentBlock->setMinimumWidth(QFontMetrics(currentBlock->font()).horizontalAdvance("block 000000"));
    progressInd = new QProgressBar;
    // QProgressBar counts in int, which the byte total of a large card would overflow. A fixed
    // scale avoids that, with each step worth 0.01 %.
    progressInd->setRange(0, 10000);
    progressInd->setTextVisible(false);
    progressInd->setMinimumWidth(40);
    speedLabel = new QLabel;
    buttons->addWidget(startButton);
    buttons->addWidget(skipButton);
    buttons->addSpacing(8);
    buttons->addWidget(currentBlock);
    buttons->addWidget(progressInd, 1);
    buttons->addWidget(speedLabel);
    buttons->addSpacing(8);
    buttons->addWidget(backButton);
    buttons->addWidget(forwardButton);
    buttons->addWidget(saveButton);
    outer->addLayout(buttons);

    messageLabel = new QLabel;
    messageLabel->setWordWrap(true);
    outer->addWidget(messageLabel);

    window->setCentralWidget(central);
    // Must follow the creation of the option boxes and the panel: the menu items copy their
    // checked state and connect to them.
    buildMenus();
    // The field is also the validator's parent, so the two are deleted together.
    analysisOffset->setValidator(makeSkipValidator(analysisOffset));

    // startAnalysis() tells its callers apart by comparing this pointer with startButton and
    // skipButton, and ignores any other sender. The menu items pass the same pointers to get the
    // same action.
    connect(startButton, &QPushButton::clicked, this, [this] { startAnalysis(startButton); });
    connect(skipButton, &QPushButton::clicked, this, [this] { startAnalysis(skipButton); });
    connect(saveButton, &QPushButton::clicked, this, &QVAppDelegate::saveSelectedBlock);
    connect(backButton, &QPushButton::clicked, this, &QVAppDelegate::moveBackInFile);
    connect(forwardButton, &QPushButton::clicked, this, &QVAppDelegate::moveForwardInFile);
    connect(chooseFileButton, &QPushButton::clicked, this, &QVAppDelegate::chooseInputFile);
    connect(chooseDiskButton, &QPushButton::clicked, this, &QVAppDelegate::chooseDisk);
    connect(chooseOutputButton, &QPushButton::clicked, this, &QVAppDelegate::chooseOutputPath);
    // The worker reads copies of the controls' values.
    connect(saveOutputFiles, &QCheckBox::toggled, this, [this](bool on) { controller_->saveOutputFiles = on; });
    // toggled comes only when a box changes, so the initial states are not sent from here; start()
    // copies all four boxes to the controller again before each run.
    connect(showSonaPreview, &QCheckBox::toggled, this, [this](bool on) { controller_->showPreview = on; });
    // activated is emitted for a choice by the user and not when code fills the list or sets its
    // index, so updating the chooser cannot call describeChosenSource() again through this
    // connection.
    connect(channelChooser, &QComboBox::activated, this, [this] { describeChosenSource(); });
    connect(stopWhenFound, &QCheckBox::toggled, this, [this](bool on) { controller_->stopWhenFound = on; });
    connect(fullSpeed, &QCheckBox::toggled, this, [this](bool on) { controller_->fullSpeed = on; });
    connect(filePrefix, &QLineEdit::textChanged, this,
            [this](const QString& t) { controller_->setPrefix(t.toStdString()); });
    // Quitting (the close button, Ctrl+Q, logout) first settles the run.
    window->installEventFilter(this);

    buildCardSheet();
    buildFolderPanel();
    window->resize(820, 520);
    // These two come last because the widgets, menus and panels they may touch have to exist by
    // then.
    updateTitle();
    updateControls();
}

// Menu items call the same slots as the buttons, so the rules about when an action is allowed stay
// in those slots and not here.
void QVAppDelegate::buildMenus() {
    // The shortcuts act on the window; a text field keeps Space and the arrow keys for itself.
    QMenu* fileMenu = window->menuBar()->addMenu("&File");
    fileMenu->addAction("Choose &File…", QKeySequence::Open, this, &QVAppDelegate::chooseInputFile);
    fileMenu->addAction("Choose &Card…", QKeySequence(Qt::CTRL | Qt::Key_K), this, &QVAppDelegate::chooseDisk);
    fileMenu->addAction("&Output Folder…", this, &QVAppDelegate::chooseOutputPath);
    fileMenu->addAction("Output &Beside the Source", this, [this] {
        // After a successful start, start() stores the folder the run settled on in outputPath.
        // Clearing it here brings back the default for the next run.
        outputPath.clear();
        updateTitle();
    });
    fileMenu->addSeparator();
    fileMenu->addAction("&Export Picture…", QKeySequence(Qt::CTRL | Qt::Key_E), this, &QVAppDelegate::exportPicture);
    fileMenu->addSeparator();
    // Closes the window instead of ending the application directly, so the request passes through
    // eventFilter(), which holds the close back until the run or a folder's analysis has ended.
    fileMenu->addAction("&Quit", QKeySequence(Qt::CTRL | Qt::Key_Q), window, &QWidget::close);
    QMenu* editMenu = window->menuBar()->addMenu("&Edit");
    editMenu->addAction("&Copy Call Rows", QKeySequence::Copy, this, &QVAppDelegate::copyCallRows);
    QMenu* runMenu = window->menuBar()->addMenu("&Run");
    runMenu->addAction("&Start / Pause / Continue", QKeySequence(Qt::Key_Space), this,
                       [this] { startAnalysis(startButton); });
    runMenu->addAction("S&kip Pending Blocks and Continue", this, [this] { startAnalysis(skipButton); });
    runMenu->addSeparator();
    // The option boxes as menu items too: each reachable from the keyboard, the two checked alike.
    auto optionItem = [this, runMenu](const QString& text, QCheckBox* box, const QKeySequence& key) {
        QAction* item = runMenu->addAction(text);
        item->setCheckable(true);
        // The state is copied before the connections are made, so building the menu triggers
        // nothing in the box.
        item->setChecked(box->isChecked());
        if (!key.isEmpty()) item->setShortcut(key);
        // The two connections do not loop, because setChecked() emits toggled only on a change.
        // Checking the item checks the box, the box then checks the item, which is already
        // checked, and it ends there.
        connect(item, &QAction::toggled, box, &QCheckBox::setChecked);
        connect(box, &QCheckBox::toggled, item, &QAction::setChecked);
    };
    optionItem("Save &Output Files", saveOutputFiles, {});
    optionItem("Show &Preview", showSonaPreview, QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_P));
    optionItem("Stop &When Found", stopWhenFound, QKeySequence(Qt::CTRL | Qt::Key_F));
    optionItem("F&ull Speed", fullSpeed, QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_F));
    runMenu->addSeparator();
    runMenu->addAction("&Back One Block", QKeySequence(Qt::Key_Left), this, &QVAppDelegate::moveBackInFile);
    runMenu->addAction("&Forward One Block", QKeySequence(Qt::Key_Right), this, &QVAppDelegate::moveForwardInFile);
    runMenu->addAction("&Save Block on Display", QKeySequence::Save, this, &QVAppDelegate::saveSelectedBlock);
    QMenu* viewMenu = window->menuBar()->addMenu("&View");
    // Evaluated each time an item is triggered, so the zoom centres on the view's size at that
    // moment and not on its size while the menus are built. The actions capture it by copy because
    // this local is gone once buildMenus() returns.
    auto middle = [this] { return QPointF(sonaPreview->width() / 2.0, sonaPreview->height() / 2.0); };
    viewMenu->addAction("Zoom &In (Time)", QKeySequence::ZoomIn, this,
                        [this, middle] { sonaPreview->zoomBy(2.0, 1.0, middle()); });
    viewMenu->addAction("Zoom &Out (Time)", QKeySequence::ZoomOut, this,
                        [this, middle] { sonaPreview->zoomBy(0.5, 1.0, middle()); });
    viewMenu->addAction("Zoom In (&Frequency)", QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Up), this,
                        [this, middle] { sonaPreview->zoomBy(1.0, 2.0, middle()); });
    viewMenu->addAction("Zoom Out (F&requency)", QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Down), this,
                        [this, middle] { sonaPreview->zoomBy(1.0, 0.5, middle()); });
    viewMenu->addAction("&Reset Zoom", QKeySequence(Qt::CTRL | Qt::Key_0), this, [this] { sonaPreview->resetZoom(); });
    viewMenu->addSeparator();
    QAction* marks = viewMenu->addAction("Call &Marks", QKeySequence(Qt::CTRL | Qt::Key_M));
    marks->setCheckable(true);
    marks->setChecked(sonaPanel->marksBox()->isChecked());
    // Linked both ways like the option items, but written out here because optionItem adds its
    // entries to the Run menu.
    connect(marks, &QAction::toggled, sonaPanel->marksBox(), &QCheckBox::setChecked);
    connect(sonaPanel->marksBox(), &QCheckBox::toggled, marks, &QAction::setChecked);
    viewMenu->addAction("&Play Block ×10 / Stop", QKeySequence(Qt::CTRL | Qt::Key_L), this, [this] {
        // Pressing the panel's own button keeps play and stop on the same path as a mouse click,
        // and the shortcut does nothing while the button is disabled.
        if (sonaPanel->playButton()->isEnabled()) sonaPanel->playButton()->click();
    });
    QMenu* settingsMenu = window->menuBar()->addMenu("&Settings");
    settingsMenu->addAction("&Detector Settings…", QKeySequence(Qt::CTRL | Qt::Key_Comma), this,
                            &QVAppDelegate::showDetectorSettings);
    // Has to run after the last item is added, or later items would be passed over. a->menu() is
    // not null here because the bar's entries were made with addMenu(). With the window context,
    // the keys do not fire while another window, such as the card sheet, is active.
    for (QAction* a : window->menuBar()->actions()) {
        for (QAction* item : a->menu()->actions()) item->setShortcutContext(Qt::WindowShortcut);
    }
    // The keys named in these tips are typed by hand, so a changed shortcut above needs its tip
    // changed too.
    startButton->setToolTip("Start, pause or continue the run (Space)");
    backButton->setToolTip("The block before the one on display (Left)");
    forwardButton->setToolTip("The block after the one on display (Right)");
    saveButton->setToolTip("Save the block on display as stored in the source (Ctrl+S)");
    chooseFileButton->setToolTip("A recording or a card image (Ctrl+O)");
    chooseDiskButton->setToolTip("An attached recorder card, read raw from its first byte (Ctrl+K)");
}

// Builds the sheet once as a child of the main window, without showing it. Closing a QDialog only
// hides it by default, so the same sheet and table can be opened again.
void QVAppDelegate::buildCardSheet() {
    // The card sheet.
    diskChoosePanel = new QDialog(window);
    diskChoosePanel->setWindowTitle("Choose a Card");
    // Blocks input to the main window while the sheet is open, so the source cannot be changed
    // from there in the meantime.
    diskChoosePanel->setWindowModality(Qt::WindowModal);
    QVBoxLayout* sheet = new QVBoxLayout(diskChoosePanel);
    sheet->addWidget(new QLabel("Attached disks that may be recorder cards. The whole disk is read raw from its first byte."));
    // Starts without rows. The column count has to agree with the five header labels below.
    diskTable = new QTableWidget(0, 5);
    diskTable->setHorizontalHeaderLabels({"Device", "Volume", "Size (GB)", "Content", "Readable"});
    diskTable->setSelectionBehavior(QAbstractItemView::SelectRows);
    // With whole-row selection this leaves at most one disk chosen; no row may be selected at all.
    diskTable->setSelectionMode(QAbstractItemView::SingleSelection);
    diskTable->setEditTriggers(QAbstractItemView::NoEditTriggers);
    diskTable->horizontalHeader()->setStretchLastSection(true);
    diskTable->verticalHeader()->hide();
    sheet->addWidget(diskTable);
    QHBoxLayout* sheetButtons = new QHBoxLayout;
    QPushButton* cancel = new QPushButton("Cancel");
    QPushButton* use = new QPushButton("Use Card");
    // The tags are what closeMyCustomSheet() receives, 0 for Cancel and 1 for Use Card. They equal
    // QDialog::Rejected and QDialog::Accepted.
    cancel->setProperty("tag", 0);
    use->setProperty("tag", 1);
    // Enter in the sheet presses Use Card unless another button has the focus.
    use->setDefault(true);
    sheetButtons->addStretch(1);
    sheetButtons->addWidget(cancel);
    sheetButtons->addWidget(use);
    sheet->addLayout(sheetButtons);
    connect(cancel, &QPushButton::clicked, this, [this, cancel] { closeMyCustomSheet(cancel->property("tag").toInt()); });
    connect(use, &QPushButton::clicked, this, [this, use] { closeMyCustomSheet(use->property("tag").toInt()); });
    // finished is emitted however the dialog ends. Escape or the title bar's close button bypasses
    // both buttons and arrives with result 0, so didEndSheet() must not rely on a button having
    // been clicked.
    connect(diskChoosePanel, &QDialog::finished, this, &QVAppDelegate::didEndSheet);
    diskChoosePanel->resize(640, 300);
}

}  // namespace batsift

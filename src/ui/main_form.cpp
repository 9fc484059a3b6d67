/*
 * Builds the main window of a tone and sweep generator at fixed pixel positions and turns the
 * user's choices into the generator's settings. Signals of the setting controls reach their
 * handlers through Guard; the handlers write m_gen.settings, and m_control restarts output that is
 * running where a choice calls for it. The form also passes itself to both objects as host and
 * view, so the playback side reads the boxes and changes captions, lamp and enabled states through
 * the small methods at the end. Device events come in through a queue that the UI thread drains
 * into m_control. BuildLayout has to run before FormCreate, whose first selections need the
 * controls and their connections.
 */
#include "main_form.h"

#include "signal_choices.h"
#include "messages.h"
#include "numeric.h"
#include "program_form.h"
#include "programmed_steps.h"
#include "wave_writer.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QFileDialog>
#include <QFrame>
#include <QKeyEvent>
#include <QLineEdit>
#include <QLocale>
#include <QMenuBar>
#include <QMetaObject>
#include <QProxyStyle>
#include <QScreen>

namespace zv::ui {

namespace {

// The length is passed along because a string_view need not end in a zero byte.
QString Q(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

QFrame* NewPanel(QWidget* parent)
{
    // The parent owns the panel and deletes it, so the returned pointer needs no delete.
    auto* panel = new QFrame(parent);
    panel->setFrameStyle(QFrame::Panel | QFrame::Raised);
    panel->setLineWidth(1);
    return panel;
}

void SetTextColour(QWidget* widget, const QColor& colour)
{
    // The palette is copied, changed in one role and set back, so the widget's other colours stay
    // as they were.
    QPalette palette = widget->palette();
    palette.setColor(QPalette::WindowText, colour);
    widget->setPalette(palette);
}

// The desktop's style with classic check boxes and radio buttons: a 13-pixel
// box and a 4-pixel gap before the caption, so the captions fit the designed
// widths.
class ClassicSpacing : public QProxyStyle {
public:
    // Answers the spacing and indicator sizes itself and passes every other metric to the
    // desktop's style. Width and height both give 13, which keeps the boxes square.
    int pixelMetric(PixelMetric metric, const QStyleOption* option, const QWidget* widget) const override
    {
        switch (metric) {
        case PM_CheckBoxLabelSpacing:
        case PM_RadioButtonLabelSpacing:
            return 4;
        case PM_IndicatorWidth:
        case PM_IndicatorHeight:
        case PM_ExclusiveIndicatorWidth:
        case PM_ExclusiveIndicatorHeight:
            return 13;
        default:
            return QProxyStyle::pixelMetric(metric, option, widget);
        }
    }
};

// Places an autosizing label at its designed position, then fits it to its text.
void Place(Label* label, int x, int y, int w, int h)
{
    // The geometry goes first: set after the caption, it would put the designed width back over
    // the fitted one. Giving the label the caption it already has is what sets off the fitting.
    label->setGeometry(x, y, w, h);
    label->SetCaption(label->Caption());
}

} // namespace

QFont WindowFont()
{
    // QFontInfo reports the font really found, not the one asked for. If the families differ, the
    // named font is not installed, and the application's font is used at the same 8 points, so
    // that the texts stay close to the designed widths.
    QFont font(QStringLiteral("Liberation Sans"), 8);
    if (QFontInfo(font).family() != font.family()) {
        font = QApplication::font();
        font.setPointSize(8);
    }
    return font;
}

Button::Button(const QString& caption, QWidget* parent) : QPushButton(caption, parent)
{
    // A focused button takes Enter itself, as push buttons do on a desktop.
    setAutoDefault(true);
}

void Button::keyPressEvent(QKeyEvent* event)
{
    // Page Up and Page Down are turned into step requests and go no further; other keys keep their
    // push button meaning. The keys arrive here only while the button has the focus, and
    // BuildLayout relays the signal of the Start button to the playback control.
    switch (event->key()) {
    case Qt::Key_PageUp:
        emit manualStepRequested(ManualStep::Up);
        return;
    case Qt::Key_PageDown:
        emit manualStepRequested(ManualStep::Down);
        return;
    default:
        QPushButton::keyPressEvent(event);
    }
}

// The device is made with the queue it posts to, and the control gets the generator and the device
// by reference, so those must exist first. While these members are constructed the form has no
// controls yet, so the two interfaces handed over here can be called back only after BuildLayout.
TForm1::TForm1(const DeviceFactory& makeDevice, QWidget* parent)
    : QMainWindow(parent), m_device(makeDevice(m_queue)), m_gen(static_cast<GeneratorHost&>(*this)),
      m_control(m_gen, *m_device, static_cast<PlaybackView&>(*this))
{
    // Device events arrive on the audio library's threads; they are handled
    // here, on the UI thread, in the order posted.
    m_queue.setWakeup([this] { QMetaObject::invokeMethod(this, &TForm1::DrainDeviceEvents, Qt::QueuedConnection); });

    // BuildLayout connects the handlers, and FormCreate then makes the selections that run them to
    // fill in the first settings.
    BuildLayout();
    FormCreate();
}

// The wakeup captures this form. It is cleared before the members are destroyed, so that an event
// posted late by the device does not call into a form that is going away.
TForm1::~TForm1() { m_queue.setWakeup({}); }

void TForm1::DrainDeviceEvents()
{
    // One call empties the queue, so a later wakeup may find nothing and simply return. Each event
    // has its own Guard: one that throws shows its message and the loop goes on with the next.
    audio::DeviceEvent event;
    while (m_queue.tryTake(event))
        Guard([this, &event] { m_control.handleDeviceEvent(event); });
}

template <typename F>
void TForm1::Guard(F&& action)
{
    // Handlers run from Qt's event loop, which exceptions must not pass through. An error derived
    // from std::exception ends the action at the point of the throw and becomes a message box;
    // settings written before the throw stay written.
    try {
        action();
    } catch (const std::exception& e) {
        ShowPlainMessage(this, QString::fromUtf8(e.what()));
    }
}

void TForm1::Guarded(void (TForm1::*handler)())
{
    // Adapts a handler without arguments to Guard, which lets the connections name a plain member
    // function.
    Guard([this, handler] { (this->*handler)(); });
}

// ---------------------------------------------------------------------------
// Layout: every control with its position and size in pixels (at 96 dpi),
// its texts and its initial settings.

void TForm1::BuildLayout()
{
    setWindowTitle(QStringLiteral("Zarvotone - V2.2"));
    setFont(WindowFont());


    // The client area has a fixed size, and the window takes its own size from it and the menu bar
    // at the end of this method.
    auto* client = new QWidget(this);
    client->setFixedSize(456, 391);
    setCentralWidget(client);

    Panel1 = NewPanel(client);
    Panel1->setGeometry(0, 0, 456, 350);
    Panel2 = NewPanel(client);
    Panel2->setGeometry(0, 350, 456, 41);

    // --- Panel1 ---
    Label1 = new Label(QStringLiteral("to"), Panel1, false, Qt::AlignHCenter | Qt::AlignTop);
    // This label does not fit itself to its text, so its geometry is set directly and not through
    // Place.
    Label1->setGeometry(240, 252, 25, 13);
    Label2 = new Label(QStringLiteral(" Hz"), Panel1);
    Place(Label2, 312, 252, 16, 13);
    lblFnow = new Label(QStringLiteral("fNow Hz"), Panel1);
    Place(lblFnow, 272, 272, 41, 13);

    // The item texts come from the same tables that the click handlers use to turn a text back
    // into a value. A caption written by hand here might not be recognised there, and the old
    // setting would stay in force.
    grpFrequencyRange = new RadioGroup(QStringLiteral(" Frequency Range "),
                                       {Q(rangeInfo(FrequencyRange::Wide).text), Q(rangeInfo(FrequencyRange::High).text), Q(rangeInfo(FrequencyRange::Speech).text),
                                        Q(rangeInfo(FrequencyRange::Low).text)},
                                       Panel1);
    grpFrequencyRange->setGeometry(16, 8, 153, 113);

    grpSweepMode = new RadioGroup(QStringLiteral(" Sweep Mode "), {Q(sweepLawText(SweepLaw::Linear)), Q(sweepLawText(SweepLaw::Log))},
                                  Panel1);
    grpSweepMode->setGeometry(192, 8, 129, 57);

    grpSweepSpeed = new RadioGroup(QStringLiteral(" Sweep Speed "),
                                   {Q(signalKindText(SignalKind::FastSmooth)), Q(signalKindText(SignalKind::FastStepped)),
                                    Q(signalKindText(SignalKind::Slow)), Q(signalKindText(SignalKind::Manual)),
                                    Q(signalKindText(SignalKind::WhiteNoise)), Q(signalKindText(SignalKind::PinkNoise)),
                                    Q(signalKindText(SignalKind::FixedTone))},
                                   Panel1);
    grpSweepSpeed->setGeometry(192, 80, 129, 153);
    grpSweepSpeed->setToolTip(QStringLiteral(" Changes the time between start and end of sweep "));

    edtF1 = new QLineEdit(QStringLiteral("F1"), Panel1);
    edtF1->setGeometry(192, 248, 49, 21);
    edtF2 = new QLineEdit(QStringLiteral("F2"), Panel1);
    edtF2->setGeometry(264, 248, 49, 21);

    grpOctaveMarkers = new QGroupBox(QStringLiteral(" Half-octave Marker "), Panel1);
    grpOctaveMarkers->setGeometry(192, 288, 129, 49);

    GroupBox1 = new QGroupBox(QStringLiteral(" Output Level "), Panel1);
    GroupBox1->setGeometry(344, 8, 97, 225);

    // The order of these items matters: grpChannelsClick casts the item's index straight to
    // ChannelMode, without looking at the text.
    grpChannels = new RadioGroup(QStringLiteral(" Channels "),
                                 {Q(channelModeText(ChannelMode::InPhase)), Q(channelModeText(ChannelMode::AntiPhase)),
                                  Q(channelModeText(ChannelMode::Independent))},
                                 Panel1);
    grpChannels->setGeometry(344, 248, 97, 73);
    grpChannels->SetItemIndex(0);  // selected in the layout, before its handler is connected

    grpSetFrequency = new QGroupBox(QStringLiteral(" Manual Frequency "), Panel1);
    grpSetFrequency->setGeometry(16, 136, 153, 201);

    // --- grpOctaveMarkers ---
    lblLastMarker = new Label(QStringLiteral("Last at:"), grpOctaveMarkers);
    Place(lblLastMarker, 80, 20, 35, 13);
    chkOctaveMarker = new QCheckBox(QStringLiteral("Enabled"), grpOctaveMarkers);
    chkOctaveMarker->setGeometry(8, 16, 65, 25);

    // --- GroupBox1 ---
    Label3 = new Label(QStringLiteral(" dB "), GroupBox1, false, Qt::AlignHCenter | Qt::AlignTop);
    Label3->setGeometry(2, 168, 93, 25);
    SetTextColour(Label3, clGreen);
    lblLeftLevel = new Label(QStringLiteral("-20"), GroupBox1, true, Qt::AlignRight | Qt::AlignVCenter);
    lblLeftLevel->setAutoFillBackground(true);
    {
        // A label that fills its background paints it in the Window role by default, so that role
        // is given the button colour.
        QPalette palette = lblLeftLevel->palette();
        palette.setColor(QPalette::Window, palette.color(QPalette::Button));
        lblLeftLevel->setPalette(palette);
    }
    Place(lblLeftLevel, 18, 176, 15, 13);
    lblRightLevel = new Label(QStringLiteral("-20"), GroupBox1);
    Place(lblRightLevel, 64, 176, 15, 13);
    tkbLeftLevel = new TrackBar(GroupBox1);
    tkbLeftLevel->setGeometry(8, 16, 33, 161);
    tkbRightLevel = new TrackBar(GroupBox1);
    tkbRightLevel->setGeometry(56, 16, 33, 161);
    // Both bars get the same range, because tkbLeftLevelChange and tkbRightLevelChange copy a
    // position from one to the other unchanged. No handler is connected yet, so setting the
    // position here does not touch the levels.
    for (TrackBar* bar : {tkbLeftLevel, tkbRightLevel}) {
        bar->SetMin(0);
        bar->SetMax(26);
        bar->SetPosition(12);
        bar->SetLineSize(1);
        bar->SetPageSize(3);
        bar->setTickInterval(5);
    }
    tkbLeftLevel->setTickPosition(QSlider::TicksLeft);
    tkbRightLevel->setTickPosition(QSlider::TicksRight);
    chkLeft = new QCheckBox(QStringLiteral("L"), GroupBox1);
    chkLeft->setGeometry(8, 200, 25, 17);
    chkLeft->setLayoutDirection(Qt::RightToLeft);  // caption left of the box
    chkLeft->setChecked(true);
    chkRight = new QCheckBox(QStringLiteral("R"), GroupBox1);
    chkRight->setGeometry(64, 200, 25, 17);
    chkRight->setChecked(true);

    // --- grpSetFrequency ---
    const QString placeholder = QStringLiteral("00000");
    lblFMaxR = new Label(placeholder, grpSetFrequency);
    Place(lblFMaxR, 120, 24, 30, 13);
    lblFMinR = new Label(placeholder, grpSetFrequency);
    Place(lblFMinR, 120, 140, 30, 13);
    lblFMaxL = new Label(placeholder, grpSetFrequency, true, Qt::AlignRight | Qt::AlignVCenter);
    Place(lblFMaxL, 14, 24, 30, 13);
    lblFMinL = new Label(placeholder, grpSetFrequency, true, Qt::AlignRight | Qt::AlignVCenter);
    Place(lblFMinL, 13, 140, 30, 13);
    lblFLeft = new Label(QStringLiteral("Hz"), grpSetFrequency, true, Qt::AlignRight | Qt::AlignVCenter);
    Place(lblFLeft, 55, 160, 13, 13);
    lblFRight = new Label(QStringLiteral("Hz"), grpSetFrequency);
    Place(lblFRight, 96, 160, 13, 13);
    tkbLeftFrequency = new TrackBar(grpSetFrequency);
    tkbLeftFrequency->setGeometry(48, 16, 25, 145);
    tkbRightFrequency = new TrackBar(grpSetFrequency);
    tkbRightFrequency->setGeometry(88, 16, 25, 145);
    // The range of these two bars is left open here; grpSweepSpeedClick sets it from the step
    // count when the manual signal is chosen.
    for (TrackBar* bar : {tkbLeftFrequency, tkbRightFrequency}) {
        bar->SetPosition(10);
        bar->setTickPosition(QSlider::NoTicks);
    }
    chkLockFrequencies = new QCheckBox(QStringLiteral("Lock L + R frequencies"), grpSetFrequency);
    chkLockFrequencies->setGeometry(8, 180, 137, 17);
    chkLockFrequencies->setChecked(true);

    // --- Panel2 ---
    LED1 = new TLED(Panel2);
    LED1->move(300, 12);
    LED1->SetColour(clGreen);
    btnExit = new Button(QStringLiteral("E&xit"), Panel2);
    btnExit->setGeometry(344, 8, 65, 25);
    btnStart = new Button(QStringLiteral("&Start"), Panel2);
    btnStart->setGeometry(208, 8, 65, 25);

    // --- Timer, menu, save dialog ---
    Timer1 = new Timer(this, 1000);
    File1 = menuBar()->addMenu(QStringLiteral("&File"));
    SaveAs1 = File1->addAction(QStringLiteral("Save &As Wave..."));
    SaveAs1->setStatusTip(QStringLiteral("Save the present sweep to a .WAV file"));
    SaveAs1->setToolTip(SaveAs1->statusTip());
    File1->addSeparator();
    Exit1 = File1->addAction(QStringLiteral("E&xit"));

    // --- Tab order ---
    std::vector<QWidget*> order;
    // Radio buttons enter the tab order one by one, in the order of their group's items.
    const auto addGroup = [&order](RadioGroup* group) {
        for (int i = 0; i < group->Count(); ++i)
            order.push_back(group->Button(i));
    };
    addGroup(grpFrequencyRange);
    order.insert(order.end(), {tkbLeftFrequency, tkbRightFrequency, chkLockFrequencies});
    addGroup(grpSweepMode);
    addGroup(grpSweepSpeed);
    order.insert(order.end(), {edtF1, edtF2, chkOctaveMarker, tkbLeftLevel, tkbRightLevel, chkLeft, chkRight});
    addGroup(grpChannels);
    order.insert(order.end(), {btnStart, btnExit});
    // setTabOrder links two widgets at a time, so the list is chained in overlapping pairs: for a,
    // b, c the calls are (a, b) and (b, c).
    for (size_t i = 1; i < order.size(); ++i)
        setTabOrder(order[i - 1], order[i]);

    // --- Events ---
    const auto on = [this](auto* sender, auto signal, void (TForm1::*handler)()) {
        // The lambda takes no parameters, so signals with different arguments can share it; the
        // handlers read the controls' state for themselves. With the form as context object, the
        // connection ends when the form is destroyed.
        connect(sender, signal, this, [this, handler] { Guarded(handler); });
    };
    on(grpFrequencyRange, &RadioGroup::Click, &TForm1::grpFrequencyRangeClick);
    on(grpSweepMode, &RadioGroup::Click, &TForm1::grpSweepModeClick);
    on(grpSweepSpeed, &RadioGroup::Click, &TForm1::grpSweepSpeedClick);
    on(grpChannels, &RadioGroup::Click, &TForm1::grpChannelsClick);
    on(edtF1, &QLineEdit::textChanged, &TForm1::edtF1Change);
    on(edtF2, &QLineEdit::textChanged, &TForm1::edtF2Change);
    on(tkbLeftLevel, &TrackBar::Change, &TForm1::tkbLeftLevelChange);
    on(tkbRightLevel, &TrackBar::Change, &TForm1::tkbRightLevelChange);
    on(chkLeft, &QCheckBox::toggled, &TForm1::chkLeftClick);
    on(chkRight, &QCheckBox::toggled, &TForm1::chkLeftClick);
    on(tkbLeftFrequency, &TrackBar::Change, &TForm1::tkbLeftFrequencyChange);
    on(tkbRightFrequency, &TrackBar::Change, &TForm1::tkbRightFrequencyChange);
    on(chkLockFrequencies, &QCheckBox::toggled, &TForm1::chkLockFrequenciesClick);
    on(Timer1, &QTimer::timeout, &TForm1::Timer1Timer);
    on(SaveAs1, &QAction::triggered, &TForm1::SaveAs1Click);
    connect(Exit1, &QAction::triggered, this, &QWidget::close);
    connect(btnExit, &QPushButton::clicked, this, &QWidget::close);
    connect(btnStart, &QPushButton::clicked, this, [this] { Guarded(&TForm1::StartClicked); });
    connect(btnStart, &Button::manualStepRequested, this,
            [this](ManualStep step) { Guard([this, step] { m_control.requestManualStep(step); }); });

    // QWidget::setStyle does not take ownership, so the form becomes the style's parent and one
    // object serves all the boxes. The search has to come after the controls are made: a check box
    // or radio button added later would keep the desktop's spacing.
    auto* spacing = new ClassicSpacing;
    spacing->setParent(this);
    for (QAbstractButton* box : findChildren<QAbstractButton*>())
        if (qobject_cast<QCheckBox*>(box) || qobject_cast<QRadioButton*>(box))
            box->setStyle(spacing);

    // Client area 456 x 391 below the menu bar; fixed size, centred.
    adjustSize();
    // The size is frozen after adjustSize has worked it out, menu bar included.
    setFixedSize(size());
    if (const QScreen* s = screen())
        move(s->availableGeometry().center() - rect().center());
    // With the focus on Start, Page Up, Page Down and Enter work as soon as the window opens.
    btnStart->setFocus();
}

void TForm1::StartClicked() { m_control.startOrStop(); }

// The level scale: 0 at the top to -25 at the bottom, each text level with
// the bars' position for its attenuation.
void TForm1::AddScaleLabels()
{
    // A label's top is i * (height - 27) / 26 + top + 8 in whole pixels. With the laid out height
    // 161 and top 16, i = 0 gives 24, i = 5 gives 670 / 26 = 25 and so 49, and i = 25 gives 128 +
    // 24 = 152. Both level bars share height and top, so measuring the left one is enough.
    const int barHeight = tkbLeftLevel->height();
    const int barTop = tkbLeftLevel->y();
    for (int i = 0; i <= 25; i += 5) {
        auto* label = new Label(QString::number(-i), GroupBox1, true, Qt::AlignHCenter | Qt::AlignVCenter);
        const int top = i * (barHeight - 27) / 26 + barTop + 8;
        // The label spans the whole group and centres its text, which puts the number in the gap
        // between the bars: they end at 41 and begin at 56, and the middle of the 97 pixels is
        // about 48.
        label->setGeometry(0, top, GroupBox1->width(), label->sizeHint().height());
        label->SetAutoSize(false);
        // 0 and -5 are red, -10 is yellow, and -15 to -25 are green.
        SetTextColour(label, i <= 5 ? QColor(255, 0, 0) : i == 10 ? QColor(255, 255, 0) : clGreen);
        label->lower();  // behind the bars
        label->show();
        scale_labels.push_back(label);
    }
}

// Brings controls and settings into step by selecting items as a user would. The range has to come
// before the signal kind, because grpSweepSpeedClick copies the text of F1 into the two frequency
// readouts. The final UpdateLevels stores the levels even if no bar has moved.
void TForm1::FormCreate()
{
    tkbLeftLevel->SetPosition(12);
    tkbRightLevel->SetPosition(12);
    AddScaleLabels();
    grpSweepMode->SetItemIndex(1);       // Log
    grpFrequencyRange->SetItemIndex(2);  // Speech
    grpSweepSpeed->SetItemIndex(0);      // Fast (smooth)
    grpChannels->SetItemIndex(0);        // In phase: selected already, nothing runs
    UpdateLevels();
}

// ---------------------------------------------------------------------------
// Handlers of the user's choices.

void TForm1::grpFrequencyRangeClick()
{
    // The choice is found by the item's text, not its index; a text that is not recognised leaves
    // the range as it was.
    if (const auto range = rangeFromText(grpFrequencyRange->ItemText(grpFrequencyRange->ItemIndex()).toStdString()))
        m_gen.settings.range = *range;
    const RangeInfo info = rangeInfo(m_gen.settings.range);
    // The range's limits replace whatever was typed. They go into the settings as well as the
    // boxes, since ManualBarChange and ProgramSweep work from the settings. Setting the boxes also
    // runs edtF1Change and edtF2Change, which update the limits beside the manual bars.
    m_gen.settings.startHz = info.startHz;
    m_gen.settings.endHz = info.endHz;
    edtF1->setText(QString::number(m_gen.settings.startHz));
    edtF2->setText(QString::number(m_gen.settings.endHz));
    lblFnow->SetCaption(Q(info.shortName));
    // Comes last, so that running output starts again with the new range complete.
    m_control.restartIfPlaying();
}

void TForm1::grpSweepModeClick()
{
    const QString text = grpSweepMode->ItemText(grpSweepMode->ItemIndex());
    // An unrecognised text keeps the old law, though the caption below still shows the text
    // chosen.
    if (const auto mode = sweepLawFromText(text.toStdString()))
        m_gen.settings.law = *mode;
    lblFnow->SetCaption(text.toLower());
    m_control.restartIfPlaying();
}

// Stores the signal kind and then fits the form to it: which frequency boxes show, whether the
// marker and the manual bars can be used, and where the bars stand. Only after that is output
// started again.
void TForm1::grpSweepSpeedClick()
{
    const QString text = grpSweepSpeed->ItemText(grpSweepSpeed->ItemIndex());
    if (const auto speed = signalKindFromText(text.toStdString()))
        m_gen.settings.kind = *speed;
    // Read back from the settings, so that after an unrecognised text the form follows the kind
    // still in force.
    const SignalKind speed = m_gen.settings.kind;
    const bool noise = speed == SignalKind::WhiteNoise || speed == SignalKind::PinkNoise;
    // Noise has no frequencies to enter, so both boxes disappear. A fixed tone needs just one and
    // keeps F1, while F2 is hidden further down.
    edtF1->setVisible(!noise);
    // The dialog is shown with nothing playing: the old mode's output must not
    // run on (nor be restarted by the level timer) while the settings change.
    bool restart = false;
    if (speed == SignalKind::Programmed) {
        // Has to be read before stop(), after which there would be no telling that output was
        // running.
        restart = m_control.isPlaying();
        m_control.stop();
        ProgramSweep();
    }
    edtF2->setVisible(!noise && speed != SignalKind::FixedTone);
    chkOctaveMarker->setEnabled(speed == SignalKind::Slow);
    lblLastMarker->setEnabled(speed == SignalKind::Slow);
    lblFLeft->SetCaption(edtF1->text());
    lblFRight->SetCaption(edtF1->text());

    const bool manual = speed == SignalKind::Manual;
    if (manual) {
        // One bar position stands for one step, counted from 1, so the range follows the present
        // step count. The right bar gets the same range, which lets ManualBarChange copy a
        // position across when the frequencies are locked.
        tkbLeftFrequency->SetMax(m_gen.settings.steps.count);
        tkbLeftFrequency->SetMin(1);
        tkbLeftFrequency->SetLineSize(1);
        tkbLeftFrequency->SetPageSize(10);
        tkbRightFrequency->SetMax(tkbLeftFrequency->Max());
        tkbRightFrequency->SetMin(1);
        tkbRightFrequency->SetLineSize(1);
        tkbRightFrequency->SetPageSize(10);
    }
    for (QWidget* w : std::initializer_list<QWidget*>{tkbLeftFrequency, tkbRightFrequency, chkLockFrequencies, lblFMinL,
                                                      lblFMinR, lblFMaxL, lblFMaxR, lblFLeft, lblFRight})
        w->setEnabled(manual);

    // Both bars stand at F1.
    tkbLeftFrequency->SetPosition(tkbLeftFrequency->Max());
    tkbRightFrequency->SetPosition(tkbRightFrequency->Max());
    lblFnow->SetCaption(text.toLower());
    m_control.cancelManualStep();
    // After the dialog, output has been stopped, so restartIfPlaying would find nothing to
    // restart; the remembered flag calls for a plain start instead.
    if (restart)
        m_control.start();
    else
        m_control.restartIfPlaying();
}

// Made at its first showing: the list as laid out never shows it, and the
// window comes up faster without it.
TFormProgram* TForm1::ProgramDialog()
{
    // The dialog is made once and used again; as a child of the form it is deleted with it.
    if (!FormProgram)
        FormProgram = new TFormProgram(this);
    return FormProgram;
}

void TForm1::ProgramSweep()
{
    // The dialog's public fields carry the values both ways: filled in before it is shown and read
    // back after OK. Any other ending returns before a setting or a box is changed.
    TFormProgram* dialog = ProgramDialog();
    // F1 and F2 of the last range choice or output start, not what the boxes
    // may hold since.
    dialog->total_ms = m_gen.settings.steps.totalMs;
    dialog->n_steps = m_gen.settings.steps.count;
    dialog->f_start = m_gen.settings.startHz;
    dialog->f_end = m_gen.settings.endHz;
    dialog->levels_text = lblLeftLevel->Caption();
    if (dialog->exec() != mrOk)
        return;

    // The dialog took only values above zero, so the step count divides.
    const ProgrammedSteps plan = planProgrammedSteps(dialog->total_ms, dialog->n_steps);
    // The plan may differ from what was entered; the user is told of each warning before the
    // planned values are stored.
    for (const StepWarning& warning : plan.warnings)
        ShowWarningMessage(this, QString::fromStdString(warning.text), QString::fromStdString(warning.caption));
    dialog->n_steps = plan.stepCount;
    // Frequencies the output cannot render, and steps shorter than 1 ms, are
    // refused with a warning when output starts, as for typed F1 and F2.
    edtF1->setText(QString::number(dialog->f_start));
    // Setting the boxes also updates the limits beside the manual bars. The settings' own startHz
    // and endHz are not written here.
    edtF2->setText(QString::number(dialog->f_end));
    // The total time, count and step length come from one plan and are stored together, so that
    // they agree with one another.
    m_gen.settings.steps.totalMs = plan.totalMs;
    m_gen.settings.steps.count = plan.stepCount;
    m_gen.settings.steps.stepMs = plan.stepMs;
}

void TForm1::grpChannelsClick()
{
    // The index is the value, so the items must stay in the order of the ChannelMode values. Both
    // channels' tables are marked invalid, since what they hold was made for the previous mode;
    // this handler does not restart the output itself.
    m_gen.settings.channelMode = static_cast<ChannelMode>(grpChannels->ItemIndex());
    m_gen.leftTableValid = false;
    m_gen.rightTableValid = false;
}

void TForm1::tkbLeftLevelChange()
{
    // Unless the channels are independent, the other bar follows. Say left moves to 8 while right
    // stands at 12: right is set to 8 and its handler called, which finds the positions equal and
    // does not call back. Without the comparison the two handlers would call each other for ever.
    if (m_gen.settings.channelMode != ChannelMode::Independent && tkbRightLevel->Position() != tkbLeftLevel->Position()) {
        tkbRightLevel->SetPosition(tkbLeftLevel->Position());
        tkbRightLevelChange();
    }
    UpdateLevels();
}

void TForm1::tkbRightLevelChange()
{
    // The mirror image of tkbLeftLevelChange, ended by the same comparison.
    if (m_gen.settings.channelMode != ChannelMode::Independent && tkbLeftLevel->Position() != tkbRightLevel->Position()) {
        tkbLeftLevel->SetPosition(tkbRightLevel->Position());
        tkbLeftLevelChange();
    }
    UpdateLevels();
}

// Serves both channel boxes, as UpdateLevels reads the two sides together.
void TForm1::chkLeftClick() { UpdateLevels(); }

// Ticking the box moves nothing by itself; the bars come together when one of them next changes.
void TForm1::chkLockFrequenciesClick() { m_gen.lock_freqs = chkLockFrequencies->isChecked(); }

// Turns a bar's position into a frequency for its channel and shows it. With the frequencies
// locked, it then moves the other bar and runs that bar's handler, so the two handlers call each
// other through here.
void TForm1::ManualBarChange(TrackBar* bar, TrackBar* other, Channel channel, Label* label,
                             void (TForm1::*otherChange)())
{
    const int32_t position = bar->Position();
    // The frequency depends on the limits in the settings and on the sweep law, so the same
    // position can give another frequency after either has changed.
    const long double f =
        manualBarFrequency(m_gen.settings.startHz, m_gen.settings.endHz, m_gen.settings.law, bar->Max(), bar->Min(), position);
    m_control.setManualFrequency(channel, f);
    label->SetCaption(QString::fromStdString(FormatFixed0(f) + " Hz"));
    // The test for different positions ends the mutual calls: once the other bar has followed, its
    // handler finds both equal and stops there.
    if (m_gen.lock_freqs && other->Position() != position) {
        other->SetPosition(position);
        (this->*otherChange)();
        // The bar just followed: its frequency is this one.
        m_control.setManualFrequency(channel == Channel::Left ? Channel::Right : Channel::Left, f);
    }
}

void TForm1::tkbLeftFrequencyChange()
{
    ManualBarChange(tkbLeftFrequency, tkbRightFrequency, Channel::Left, lblFLeft, &TForm1::tkbRightFrequencyChange);
}

void TForm1::tkbRightFrequencyChange()
{
    ManualBarChange(tkbRightFrequency, tkbLeftFrequency, Channel::Right, lblFRight, &TForm1::tkbLeftFrequencyChange);
}

void TForm1::edtF1Change()
{
    // The text is copied as typed, without being checked as a number. F1 stands at the lower end
    // of both manual bars and F2 at the upper.
    lblFMinR->SetCaption(edtF1->text());
    lblFMinL->SetCaption(edtF1->text());
}

void TForm1::edtF2Change()
{
    lblFMaxR->SetCaption(edtF2->text());
    lblFMaxL->SetCaption(edtF2->text());
}

// Takes the switch and position of both channels into the settings and refreshes both readouts.
// Output that is running is not touched here; that is left to the timer, so dragging a bar does
// not restart it at every position.
void TForm1::UpdateLevels()
{
    const ChannelLevel left{chkLeft->isChecked(), tkbLeftLevel->Position()};
    const ChannelLevel right{chkRight->isChecked(), tkbRightLevel->Position()};
    m_gen.settings.setLevels(left, right);
    lblLeftLevel->SetCaption(QString::fromStdString(levelReadoutText(left)));
    lblRightLevel->SetCaption(QString::fromStdString(levelReadoutText(right)));
    Timer1->SetEnabled(true);
}

void TForm1::Timer1Timer()
{
    // Switching the timer off first makes it fire once for each time UpdateLevels arms it.
    Timer1->SetEnabled(false);
    // The caption is cleared before the restart, so that a text written by the restarted output is
    // not wiped.
    lblFnow->SetCaption(QString());
    if (m_gen.markStaleTables())
        m_control.restartIfPlaying();
}

// ---------------------------------------------------------------------------
// Saving and closing.

// Made at the first save: building a file dialog costs more than the rest of
// the window.
QFileDialog* TForm1::SaveDialog()
{
    if (!SaveDialog1) {
        SaveDialog1 = new QFileDialog(this, QStringLiteral("Save sweep as Wave file"));
        SaveDialog1->setAcceptMode(QFileDialog::AcceptSave);
        SaveDialog1->setFileMode(QFileDialog::AnyFile);
        SaveDialog1->setNameFilter(QStringLiteral("Wave files (*.wav)"));
        // Added when the name is typed without an extension: tone becomes tone.wav.
        SaveDialog1->setDefaultSuffix(QStringLiteral("wav"));
    }
    return SaveDialog1;
}

void TForm1::SaveAs1Click()
{
    // The call to SaveDialog() has to come first, since the lines below use SaveDialog1 directly
    // and it is null until the first save.
    SaveDialog()->selectFile(m_lastSaveName);
    if (SaveDialog1->exec() != QDialog::Accepted || SaveDialog1->selectedFiles().isEmpty())
        return;
    const QString path = SaveDialog1->selectedFiles().constFirst();
    // Remembered before the checks, so that a save that is refused or fails offers the same name
    // next time.
    m_lastSaveName = path;

    // The save renders through the playback's buffers and oscillator state.
    m_control.stop();
    // An empty text means that the settings can be rendered. Otherwise the save ends here with the
    // output already stopped, and it is not started again.
    const std::string problem = m_gen.renderProblem();
    if (!problem.empty()) {
        // Both texts go into one arg() call, which replaces the two marks together. In chained
        // calls, a path that itself contains %2 would be taken for the second mark.
        ShowPlainMessage(this, QStringLiteral("Cannot save %1: %2").arg(path, QString::fromStdString(problem)));
        return;
    }
    // A manual tone's bars are read again for the F1 and F2 of the save, as at a start.
    if (m_gen.settings.kind == SignalKind::Manual)
        applyManualFrequencies();
    // encodeName gives the path in the encoding the file system expects, which need not be the one
    // toStdString would produce.
    const SaveResult result = saveWaveFile(m_gen, QFile::encodeName(path).toStdString(), localDateText());
    if (!result.saved)
        ShowPlainMessage(this, QString::fromStdString(result.message));
}

void TForm1::FormCloseQuery()
{
    m_control.stopBeforeClosing();
}

void TForm1::closeEvent(QCloseEvent* event)
{
    // An error while stopping is shown as a message, and the event is accepted all the same, so a
    // failing device cannot keep the window open.
    Guarded(&TForm1::FormCloseQuery);
    event->accept();
}

// Enter presses Start from any control that leaves Enter to the window.
void TForm1::keyPressEvent(QKeyEvent* event)
{
    // Key_Return is the main key and Key_Enter the one on the keypad. click() takes the same path
    // as the mouse, through clicked to StartClicked; while Start is disabled the key goes on to
    // the base class.
    if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) && btnStart->isEnabled()) {
        btnStart->click();
        return;
    }
    QMainWindow::keyPressEvent(event);
}

// ---------------------------------------------------------------------------
// What the playback code reads and shows.

QWidget* TForm1::Widget(Control control) const
{
    // The switch has no default, so a compiler can warn when a new Control value has no case here.
    // A value outside the list gives null.
    switch (control) {
    case Control::ChannelModeGroup: return grpChannels;
    case Control::HalfOctaveMarkerGroup: return grpOctaveMarkers;
    case Control::HalfOctaveMarkerCheck: return chkOctaveMarker;
    case Control::StartFrequency: return edtF1;
    case Control::EndFrequency: return edtF2;
    case Control::LeftLevel: return tkbLeftLevel;
    case Control::RightLevel: return tkbRightLevel;
    case Control::LeftLevelReadout: return lblLeftLevel;
    case Control::RightLevelReadout: return lblRightLevel;
    case Control::LeftOn: return chkLeft;
    case Control::RightOn: return chkRight;
    case Control::RangeGroup: return grpFrequencyRange;
    case Control::SweepLawGroup: return grpSweepMode;
    case Control::SignalGroup: return grpSweepSpeed;
    }
    return nullptr;
}

// The boxes' texts are handed over as typed; making numbers of them is left to the caller.
std::string TForm1::startFrequencyText() { return edtF1->text().toStdString(); }
std::string TForm1::endFrequencyText() { return edtF2->text().toStdString(); }
bool TForm1::halfOctaveMarkersWanted() { return chkOctaveMarker->isChecked(); }

// The label's own setting, whatever its group's state.
bool TForm1::lastMarkerLabelEnabled() { return !lblLastMarker->testAttribute(Qt::WA_ForceDisabled); }

char TForm1::decimalSeparator()
{
    // The locale's sign is used if it is a single ASCII character, such as a comma in German.
    // Anything that does not fit into one such char, like the Arabic separator, falls back to a
    // point.
    const QString point = QLocale().decimalPoint();
    return point.size() == 1 && point[0].unicode() < 0x80 ? static_cast<char>(point[0].unicode()) : '.';
}

void TForm1::setControlEnabled(Control control, bool enabled)
{
    // A Control without a widget is passed over silently.
    if (QWidget* w = Widget(control))
        w->setEnabled(enabled);
}

void TForm1::setStartButtonText(const std::string& caption) { btnStart->setText(QString::fromStdString(caption)); }
void TForm1::setNowPlayingText(const std::string& caption) { lblFnow->SetCaption(QString::fromStdString(caption)); }
void TForm1::setNowPlayingVisible(bool visible) { lblFnow->setVisible(visible); }

void TForm1::setLastMarkerText(const std::string& caption)
{
    lblLastMarker->SetCaption(QString::fromStdString(caption));
}

// Any state other than Playing gives the dark idle colour.
void TForm1::setLampState(LampState colour) { LED1->SetColour(colour == LampState::Playing ? clLime : clGreen); }
void TForm1::showWarning(const std::string& text) { ShowWarningMessage(this, QString::fromStdString(text)); }
void TForm1::showMessage(const std::string& text) { ShowPlainMessage(this, QString::fromStdString(text)); }

// Blocks until there is an event and then handles it, so button clicks and DrainDeviceEvents can
// run before this returns. A caller must expect the playback state to have changed across the
// wait.
void TForm1::waitForNextEvent() { QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents); }

void TForm1::setBusy(bool busy)
{
    // Qt keeps override cursors on a stack, so every call with true needs its own call with false;
    // a missing one leaves the wait cursor showing.
    if (busy)
        QApplication::setOverrideCursor(Qt::WaitCursor);
    else
        QApplication::restoreOverrideCursor();
}

void TForm1::applyManualFrequencies()
{
    // Runs the handlers without moving a bar, so the frequencies are worked out again from the
    // present limits and law. The left bar comes first: if the frequencies are locked and the bars
    // stand apart, the right one follows the left.
    tkbLeftFrequencyChange();
    tkbRightFrequencyChange();
}

} // namespace zv::ui

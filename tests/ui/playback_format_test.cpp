// SPDX-License-Identifier: GPL-3.0-or-later
// The format a playback renders at, over the scripted device: the output's
// own by default, a fixed one chosen in the Output menu, what the status line
// says when the sound server converts it, when a change is taken up, and the
// choice remembered between runs.
#include "window_fixture.h"

#include "ui/settings_file.h"

#include <QActionGroup>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>

#include <optional>

Q_DECLARE_METATYPE(std::optional<zv::StreamFormat>)
Q_DECLARE_METATYPE(zv::StreamFormat)

namespace zv::test {

namespace {

const QString kOwnItem = QStringLiteral("The output's own format");

// The Output menu's format items as they stand once it has opened.
QList<QAction*> formatItems(WindowFixture& f)
{
    Q_EMIT f.window->widgets().outputMenu->aboutToShow();
    QList<QAction*> items;
    bool below = false;
    for (QAction* item : f.window->widgets().outputMenu->actions()) {
        if (item->isSeparator())
            below = true;
        else if (below)
            items << item;
    }
    return items;
}

// Chooses the format item whose text starts with `text`.
bool chooseFormatItem(WindowFixture& f, const QString& text)
{
    for (QAction* item : formatItems(f)) {
        if (item->text().startsWith(text)) {
            item->trigger();
            return true;
        }
    }
    return false;
}

QString checkedFormatItem(WindowFixture& f)
{
    for (QAction* item : formatItems(f))
        if (item->isChecked())
            return item->text();
    return {};
}

QString notice(WindowFixture& f) { return f.window->widgets().formatNoticeLabel->text(); }

constexpr StreamFormat k44S16{44100, SampleFormat::S16};
constexpr StreamFormat k48S16{48000, SampleFormat::S16};
constexpr StreamFormat k48S24{48000, SampleFormat::S24};
constexpr StreamFormat k48F32{48000, SampleFormat::F32};
constexpr StreamFormat k96S24{96000, SampleFormat::S24};
constexpr StreamFormat k96F32{96000, SampleFormat::F32};

}  // namespace

class PlaybackFormatTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // The output's own first (with its format when the server tells it),
    // then every rate in every sample format; one checked, the own at first.
    void theMenuListsTheFormats()
    {
        WindowFixture f;
        f.dev->ownFormat = k48F32;
        const QList<QAction*> items = formatItems(f);
        QStringList texts;
        for (QAction* item : items) {
            texts << item->text();
            QVERIFY(item->isCheckable());
            QCOMPARE(item->actionGroup(), f.window->widgets().formatGroup);
        }
        QVERIFY(f.window->widgets().formatGroup->isExclusive());
        QStringList expected{"The output's own format (48000 Hz 32-bit float)"};
        for (const int rate : {44100, 48000, 88200, 96000, 176400, 192000})
            for (const char* depth : {"16-bit", "24-bit", "32-bit float"})
                expected << QStringLiteral("%1 Hz %2").arg(rate).arg(depth);
        QCOMPARE(texts, expected);
        QCOMPARE(checkedFormatItem(f), expected[0]);

        // A server that says nothing, or outputs that cannot be listed: the
        // formats are there all the same.
        f.dev->ownFormat.reset();
        f.dev->listError = "Connection refused.";
        QCOMPARE(formatItems(f).size(), 19);
        QCOMPARE(formatItems(f).at(0)->text(), kOwnItem);
    }

    // Each start opens the device at the format chosen and renders at it, and
    // the status line says exactly when the server converts it.
    void aStartPlaysAtTheChosenFormat_data()
    {
        QTest::addColumn<std::optional<StreamFormat>>("own");
        QTest::addColumn<QString>("item");
        QTest::addColumn<StreamFormat>("played");
        QTest::addColumn<QString>("notice");
        const auto none = std::optional<StreamFormat>{};
        QTest::newRow("own, unknown") << none << kOwnItem << k44S16 << QString();
        QTest::newRow("own, 48 kHz float") << std::optional{k48F32} << kOwnItem << k48F32 << QString();
        QTest::newRow("own, 96 kHz 24-bit") << std::optional{k96S24} << kOwnItem << k96S24 << QString();
        QTest::newRow("44.1 kHz on 48 kHz")
            << std::optional{k48F32} << "44100 Hz 16-bit" << k44S16 << "The sound server converts 44100 Hz to 48000 Hz";
        QTest::newRow("float on 16-bit") << std::optional{k48S16} << "48000 Hz 32-bit float" << k48F32
                                         << "The sound server converts 32-bit float to 16-bit";
        QTest::newRow("both") << std::optional{k48S16} << "96000 Hz 24-bit" << k96S24
                              << "The sound server converts 96000 Hz 24-bit to 48000 Hz 16-bit";
        QTest::newRow("24-bit on float") << std::optional{k48F32} << "48000 Hz 24-bit" << k48S24 << QString();
        QTest::newRow("16-bit on 24-bit") << std::optional{k48S24} << "48000 Hz 16-bit" << k48S16 << QString();
        QTest::newRow("fixed, own unknown") << none << "96000 Hz 32-bit float" << k96F32 << QString();
    }

    void aStartPlaysAtTheChosenFormat()
    {
        QFETCH(std::optional<StreamFormat>, own);
        QFETCH(QString, item);
        QFETCH(StreamFormat, played);
        QFETCH(QString, notice);
        WindowFixture f;
        f.dev->ownFormat = own;
        // A notice of an earlier playback is replaced, or cleared.
        f.window->widgets().formatNoticeLabel->setText("earlier");
        QVERIFY(chooseFormatItem(f, item));
        f.start();
        QVERIFY(f.playback().isPlaying());
        QVERIFY(f.dev->format == pcmFormat(played));
        QVERIFY(f.engine().settings().format == played);
        QCOMPARE(zv::test::notice(f), notice);
        QCOMPARE(f.window->widgets().formatNoticeLabel->toolTip(), notice);
        QVERIFY(f.messages.empty());
    }

    // A start that is refused says nothing of a conversion.
    void aRefusedStartLeavesTheStatusLine()
    {
        WindowFixture f;
        f.dev->ownFormat = k48F32;
        QVERIFY(chooseFormatItem(f, "44100 Hz 16-bit"));
        f.window->widgets().startFrequencyEdit->setText("x");
        f.start();
        QVERIFY(!f.playback().isPlaying());
        QCOMPARE(notice(f), QString());
        QCOMPARE(f.dev->count("open"), 0);
    }

    // The refusal of an F1 that is not whole hertz names the highest tone
    // of the rate the playback would run at.
    void theRefusalNamesTheLimitOfTheRate_data()
    {
        QTest::addColumn<StreamFormat>("own");
        QTest::addColumn<QString>("limit");
        QTest::newRow("44.1 kHz") << k44S16 << "between 1 and 22049 Hz";
        QTest::newRow("48 kHz") << k48S16 << "between 1 and 23999 Hz";
        QTest::newRow("96 kHz") << k96F32 << "between 1 and 47999 Hz";
    }

    void theRefusalNamesTheLimitOfTheRate()
    {
        QFETCH(StreamFormat, own);
        QFETCH(QString, limit);
        WindowFixture f;
        f.dev->ownFormat = own;
        f.window->widgets().startFrequencyEdit->setText("1.5");
        f.start();
        QVERIFY(!f.playback().isPlaying());
        QCOMPARE(f.messages.size(), size_t{1});
        QVERIFY2(f.messages[0].text.contains(limit), qPrintable(f.messages[0].text));
    }

    // Page Up stops a manual tone at the highest whole hertz below half the
    // rate played.
    void aManualStepStopsBelowHalfTheRate_data()
    {
        QTest::addColumn<StreamFormat>("own");
        QTest::addColumn<double>("highest");
        QTest::newRow("44.1 kHz") << k44S16 << 22049.0;
        QTest::newRow("48 kHz") << k48F32 << 23999.0;
    }

    void aManualStepStopsBelowHalfTheRate()
    {
        QFETCH(StreamFormat, own);
        QFETCH(double, highest);
        WindowFixture f;
        f.dev->ownFormat = own;
        f.engine().settings().steps.count = 2;       // a step from F1 to F2
        choose(f.window->widgets().signalGroup, 3);  // manual
        f.window->widgets().startFrequencyEdit->setText("15000");
        f.window->widgets().endFrequencyEdit->setText("20000");
        QVERIFY(f.show());
        f.start();
        QVERIFY(f.playback().isPlaying());
        for (int key = 0; key < 3; ++key) {
            QTest::keyClick(f.window->widgets().startButton, Qt::Key_PageUp);
            f.complete();
        }
        QCOMPARE(static_cast<double>(f.playback().cursor().leftHz), highest);
        QVERIFY(f.messages.empty());
    }

    // An output that refuses the format: the message names the one asked.
    void aRefusedFormatIsNamed_data()
    {
        QTest::addColumn<StreamFormat>("own");
        QTest::addColumn<QString>("named");
        QTest::newRow("44.1 kHz 16-bit") << k44S16 << "stereo, 16-bit, 44.1KHz audio";
        QTest::newRow("96 kHz 24-bit") << k96S24 << "stereo, 24-bit, 96KHz audio";
        QTest::newRow("48 kHz float") << k48F32 << "stereo, 32-bit float, 48KHz audio";
    }

    void aRefusedFormatIsNamed()
    {
        QFETCH(StreamFormat, own);
        QFETCH(QString, named);
        WindowFixture f;
        f.dev->ownFormat = own;
        f.dev->openResult = audio::kBadFormat;
        f.start();
        QVERIFY(!f.playback().isPlaying());
        QCOMPARE(f.messages.size(), size_t{1});
        QCOMPARE(f.messages[0].text, "Sorry, your sound card does not support\r\n" + named);
    }

    // Another output format, or another choice, takes effect at the next
    // start (a restart among them), never within a playback.
    void aChangeIsTakenUpAtTheNextStart()
    {
        WindowFixture f;
        f.dev->ownFormat = k48F32;
        choose(f.window->widgets().signalGroup, 2);  // slow: stepped, refilled block by block
        f.start();
        QVERIFY(f.dev->format == pcmFormat(k48F32));

        f.dev->ownFormat = k96S24;  // the server's graph changed
        QVERIFY(chooseFormatItem(f, "44100 Hz 16-bit"));
        for (int i = 0; i < 4; ++i)
            f.complete();
        QVERIFY(f.playback().isPlaying());
        QCOMPARE(f.dev->count("open"), 1);
        QVERIFY(f.engine().settings().format == k48F32);
        QCOMPARE(notice(f), QString());

        // A range chosen restarts the playback: at the choice made.
        choose(f.window->widgets().rangeGroup, 0);
        QVERIFY(f.playback().isPlaying());
        QCOMPARE(f.dev->count("open"), 2);
        QVERIFY(f.dev->format == pcmFormat(k44S16));
        QCOMPARE(notice(f), QString("The sound server converts 44100 Hz to 96000 Hz"));

        // Back to the output's own, from the next start on.
        QVERIFY(chooseFormatItem(f, kOwnItem));
        QCOMPARE(f.dev->count("open"), 2);
        f.start();  // stops
        f.start();
        QVERIFY(f.dev->format == pcmFormat(k96S24));
        QCOMPARE(notice(f), QString());
    }

    // The choice is remembered with the output, and the next run plays at it.
    void theChoiceIsRemembered()
    {
        WindowFixture f;
        f.dev->ownFormat = k48F32;
        QCOMPARE(checkedFormatItem(f), QString("The output's own format (48000 Hz 32-bit float)"));
        QVERIFY(chooseFormatItem(f, "96000 Hz 24-bit"));
        QCOMPARE(ui::openSettings()->value("output/format").toString(), QString("96000 s24"));

        f.reopen();
        f.dev->outputs = {{"zv", "Null Output", true, std::nullopt}, {"usb", "Desk", false, std::nullopt}};
        f.dev->ownFormat = k48F32;
        QCOMPARE(checkedFormatItem(f), QString("96000 Hz 24-bit"));
        f.start();
        QVERIFY(f.dev->format == pcmFormat(k96S24));

        // An output chosen later keeps the format; the own is remembered too.
        f.start();  // stops
        Q_EMIT f.window->widgets().outputMenu->aboutToShow();
        for (QAction* item : f.window->widgets().outputMenu->actions())
            if (item->text() == "Desk")
                item->trigger();
        QCOMPARE(checkedFormatItem(f), QString("96000 Hz 24-bit"));
        QVERIFY(chooseFormatItem(f, kOwnItem));
        f.reopen();
        QCOMPARE(f.dev->chosen.name, std::string("usb"));
        QCOMPARE(checkedFormatItem(f), kOwnItem);
        QCOMPARE(ui::openSettings()->value("output/format").toString(), QString("own"));
    }

    // What the settings file holds that is not a format we offer is the
    // output's own.
    void aBadRememberedFormatIsTheOwn_data()
    {
        QTest::addColumn<QString>("value");
        for (const char* bad : {"", "own", "96000", "96000 s8", "12345 s16", "s24 96000", "96000 s24 x", "9.6e4 s24"})
            QTest::newRow(bad) << QString(bad);
    }

    void aBadRememberedFormatIsTheOwn()
    {
        QFETCH(QString, value);
        WindowFixture f;
        ui::openSettings()->setValue("output/format", value);
        f.reopen();
        QCOMPARE(checkedFormatItem(f), kOwnItem);
        f.dev->ownFormat = k48S24;
        f.start();
        QVERIFY(f.dev->format == pcmFormat(k48S24));
    }
};

}  // namespace zv::test

QTEST_MAIN(zv::test::PlaybackFormatTest)
#include "playback_format_test.moc"

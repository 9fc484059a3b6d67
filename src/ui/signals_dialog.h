// SPDX-License-Identifier: GPL-3.0-or-later
// The signals dialog: the test signals beyond the window's own, each family
// with its settings, its level in dBFS (peak or RMS) and its polarity; played
// through the window's playback (its lamp shows it) or saved as a wave file.
//
// One dialog serves every family: the family chosen shows its own settings,
// and each family keeps what was set for it while another is shown. While
// the dialog's signal plays, its frequencies, level and polarity change as
// they are set; any other setting is heard from the next Start. A request
// the family cannot render, or a level it cannot reach, is refused on Start
// or Save with a message.
//
// Not modal: the window stays usable beside it. UI thread only.
#pragma once

#include "ui/signals_dialog_layout.h"
#include "format/pcm_format.h"
#include "signals/signal_renderer.h"
#include "signals/signal_request.h"

#include <QDialog>

#include <array>
#include <functional>
#include <memory>
#include <string>

class QFileDialog;

namespace zv {
class PlaybackController;
}

namespace zv::ui {

class SignalsDialog : public QDialog {
    Q_OBJECT
public:
    // Plays through `playback`; `outputFormat` tells the format the output
    // plays at now, which a save takes until the user chooses another;
    // `dither` whether integer samples take a dither.
    SignalsDialog(PlaybackController& playback, std::function<StreamFormat()> outputFormat,
                  std::function<bool()> dither, QWidget* parent = nullptr);

    // Shows the dialog (raised, with the focus) at `family`'s settings.
    void showFamily(signals::Family family);
    signals::Family family() const;
    // The request as the fields stand.
    signals::SignalRequest request() const;
    // The rate and sample format a save takes.
    StreamFormat fileFormat() const;
    // Whether this dialog's signal is what plays.
    bool isPlayingSignal() const;
    // The playback started or ended elsewhere: Start's caption follows.
    void playbackChanged();

    // The dialog's controls, for tests.
    const SignalsDialogWidgets& widgets() const { return m_ui; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    void connectHandlers();
    void familyChosen();
    void twoToneChosen();
    void bandLimitChanged();
    void fileFormatChosen();
    // F1, F2, the level or the polarity changed: taken up by the signal
    // playing, and the level's figures shown again.
    void liveSettingChanged();
    void updateLevelTexts();
    void startOrStop();
    void saveAs();

    // The fields from `request` (a family's last settings), and back.
    void fillFields(const signals::SignalRequest& request);
    void showFieldsOf(signals::Family family);
    // Why the fields cannot make a request (a tone list that does not
    // read), or "".
    std::string fieldProblem() const;
    // The source of `request` at `rate`, or null after showing why not
    // (prefixed with `refusal`).
    std::unique_ptr<signals::SignalSource> checkedSource(const signals::SignalRequest& request, int32_t rate,
                                                         const QString& refusal);
    QFileDialog* saveDialog();

    PlaybackController& m_playback;
    std::function<StreamFormat()> m_outputFormat;
    std::function<bool()> m_dither;
    // Each family's settings while another is shown, by its place in the
    // table of families.
    std::vector<signals::SignalRequest> m_requests;
    size_t m_shown = 0;            // the family whose settings the fields hold
    bool m_fileFormatSet = false;  // the user chose the file's format
    bool m_filling = false;        // the fields are being filled: no live change
    QString m_lastSaveName = QStringLiteral("Untitled.wav");
    SignalsDialogWidgets m_ui;
    QFileDialog* m_saveDialog = nullptr;  // null until the first save
};

}  // namespace zv::ui

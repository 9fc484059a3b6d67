// Zarvotone: the main window over the real sound output.
#include "main_form.h"
#include "messages.h"
#include "rt_device.h"

#include <QApplication>

namespace {

// A fault that escapes a handler is shown, and the program goes on.
class Application : public QApplication {
public:
    using QApplication::QApplication;

    bool notify(QObject* receiver, QEvent* event) override
    {
        try {
            return QApplication::notify(receiver, event);
        } catch (const std::exception& e) {
            zv::ui::ShowPlainMessage(nullptr, QString::fromUtf8(e.what()));
            return false;
        }
    }
};

} // namespace

int main(int argc, char* argv[])
{
    Application app(argc, argv);
    QApplication::setApplicationName(zv::ui::kApplicationTitle);
    zv::ui::TForm1 form([](zv::audio::EventQueue& queue) { return std::make_unique<zv::audio::RtDevice>(queue); });
    form.show();
    return QApplication::exec();
}

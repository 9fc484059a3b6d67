// Zarvotone: the main window over the real sound output.
#include "application.h"
#include "main_form.h"
#include "rt_device.h"

int main(int argc, char* argv[])
{
    zv::ui::Application app(argc, argv);
    zv::ui::TForm1 form([](zv::audio::EventQueue& queue) { return std::make_unique<zv::audio::RtDevice>(queue); });
    form.show();
    return zv::ui::Application::exec();
}

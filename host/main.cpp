// The container application: a main window that loads the gateway control module and embeds it.
#include <QApplication>
#include <QDir>
#include <QLibrary>
#include <QMainWindow>
#include <QMessageBox>
#include <cstdio>

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("gateway-host"));
    const bool offscreen = QGuiApplication::platformName() == QLatin1String("offscreen");

    QLibrary module(QDir(QApplication::applicationDirPath()).filePath(QStringLiteral("sms")));
    using CreateFn = QWidget* (*)(QWidget*);
    auto create = reinterpret_cast<CreateFn>(module.resolve("sms_CreateControl"));
    if (!create) {
        const QString text = QStringLiteral("Cannot load the control module: %1").arg(module.errorString());
        std::fprintf(stderr, "%s\n", qPrintable(text));
        if (!offscreen)
            QMessageBox::critical(nullptr, QStringLiteral("gateway-host"), text);
        return 1;
    }

    QMainWindow window;
    window.setWindowTitle(QStringLiteral("SCADA host - OPC GSM gateway"));
    QWidget* control = create(&window);
    window.setCentralWidget(control);
    window.resize(760, 480);
    window.show();
    return app.exec();
}

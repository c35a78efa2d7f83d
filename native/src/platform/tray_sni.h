// The tray icon: a StatusNotifierItem on the session bus with a two-item dbusmenu menu
// ("Apri Pelmora", "Esci"). Create and destroy it on the main thread; its callbacks run
// there too.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

typedef struct _GdkPixbuf GdkPixbuf;

namespace pelmora {

// An icon image as StatusNotifierItem carries it: ARGB32 pixels in network byte order.
struct TrayImage {
    int width = 0;
    int height = 0;
    std::vector<unsigned char> argb;
};

// The image of a pixbuf (the default window icon), or none for a null or unusable one.
std::optional<TrayImage> tray_image_from_pixbuf(GdkPixbuf* pixbuf);

struct TrayOptions {
    std::string tooltip = "Pelmora – collegato a Telegram";
    std::optional<TrayImage> icon;
    std::string icon_name;  // a themed icon, used by hosts when there is no image
};

class TrayIcon {
public:
    // Puts the icon on the session bus. It registers with the tray's StatusNotifierWatcher
    // whenever one is there: now, and again each time one appears (a panel that starts or
    // restarts). Fails (with the text to report) only when there is no session bus or the
    // icon cannot be put on it. `on_open`: "Apri Pelmora" or a left click on the icon;
    // `on_quit`: "Esci"; `on_host`: whether a tray host shows the icon, each time that
    // changes (false at first). All are called on the main thread.
    static Result<std::unique_ptr<TrayIcon>> create(TrayOptions options, std::function<void()> on_open,
                                                    std::function<void()> on_quit,
                                                    std::function<void(bool)> on_host = {});

    // Whether a tray host shows the icon now: a watcher took it and has a host registered.
    // Without one, a hidden window could not be brought back.
    bool host_available() const;

    TrayIcon(const TrayIcon&) = delete;
    TrayIcon& operator=(const TrayIcon&) = delete;
    ~TrayIcon();  // removes the icon

    struct Impl;
    explicit TrayIcon(std::unique_ptr<Impl> impl);  // through create()

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace pelmora

/*
 * Keeps decoded icon pictures in one process-wide table keyed by id and hands them out as Qt
 * pixmaps and icons. An id has to be registered before Icon::load() accepts it. The pixmap and
 * icon builders look the picture up again by that id, so they show what is registered at that
 * moment.
 */
#include "platform/ui/icons.h"

#include <QImage>
#include <map>
#include <mutex>
#include <vector>

namespace platform::ui {

namespace {

struct Registry {
    std::mutex lock;
    std::map<int, QImage> images;
};

Registry& registry() {
    static Registry r;
    return r;
}

// Returns a copy made under the lock. QImage shares its pixels, so the copy is cheap and stays
// usable if the id is registered again. An unknown id gives a null image.
QImage image_for(int id) {
    Registry& r = registry();
    std::lock_guard guard(r.lock);
    auto it = r.images.find(id);
    return it == r.images.end() ? QImage() : it->second;
}

}  // namespace

void register_icon_resource(int id, std::span<const unsigned char> png) {
    if (id == 0 || png.empty()) return;
    QImage image;
    // Decoding runs before the lock is taken, and data that fails to decode leaves an earlier
    // picture for the id in place.
    if (!image.loadFromData(png.data(), static_cast<int>(png.size()), "PNG")) return;
    Registry& r = registry();
    std::lock_guard guard(r.lock);
    r.images[id] = image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
}

Icon Icon::load(int resource_id) {
    Icon icon;
    if (detail::icon_resource_exists(resource_id)) icon.id_ = resource_id;
    return icon;
}

Size system_icon_size() {
    return Size{32, 32};
}

namespace detail {

bool icon_resource_exists(int id) {
    return !image_for(id).isNull();
}

QPixmap pixmap_for(const Icon& icon, QSize size) {
    if (!icon.valid()) return QPixmap();
    const QImage image = image_for(icon.resource_id());
    if (image.isNull()) return QPixmap();
    return QPixmap::fromImage(image.scaled(size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation));
}

QIcon qicon_for(const Icon& icon) {
    if (!icon.valid()) return QIcon();
    const QImage image = image_for(icon.resource_id());
    if (image.isNull()) return QIcon();
    QIcon result;
    result.addPixmap(QPixmap::fromImage(image));
    // Square sizes are added beside the picture's own size; pixmap_for() stretches to fit and does
    // not keep proportions.
    for (int side : {16, 24, 32, 48, 64}) result.addPixmap(pixmap_for(icon, QSize(side, side)));
    return result;
}

}  // namespace detail

}  // namespace platform::ui

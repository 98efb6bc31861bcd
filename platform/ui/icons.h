// Icon resources registered by id, and their pictures.
#pragma once

#include <QIcon>
#include <QPixmap>

#include "platform/ui/ui.h"

namespace platform::ui::detail {

// True when a resource with this id is registered and decodes as an image.
bool icon_resource_exists(int id);
// The icon's picture at every registered size; null when the icon is invalid.
QIcon qicon_for(const Icon& icon);
// The picture scaled to `size` pixels; null when the icon is invalid.
QPixmap pixmap_for(const Icon& icon, QSize size);

}  // namespace platform::ui::detail

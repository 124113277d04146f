// The window and layer services that window code uses: views, windows, visual-effect views,
// layers and filters, images, paths and colours.
#pragma once
#include "appkit/geometry.h"
#include "appkit/graphics.h"
#include "appkit/layer.h"
#include "appkit/object.h"
#include "appkit/view.h"

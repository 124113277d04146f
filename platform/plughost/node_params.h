// The params a device node and its ports publish, built as the graph asks for them: the node's
// fixed format and port configuration, its volume and mute with their descriptions, and each
// mono DSP port's format, buffers, metadata and IO area.
#pragma once

#include <spa/node/utils.h>
#include <spa/param/param.h>
#include <spa/pod/builder.h>
#include <spa/pod/filter.h>
#include <spa/utils/defs.h>

#include <cstdint>

#include "plughost/device_node.h"

namespace plughost {

// The device's own format: kRate, kChannels of 32-bit float, front left and right.
const spa_pod* buildFormat(spa_pod_builder& b, uint32_t id);
const spa_pod* buildProps(spa_pod_builder& b, uint32_t id, const NodeProps& props);
// Takes what a Props param sets into props; false, with props untouched, for anything else.
[[nodiscard]] bool readProps(const spa_pod* param, NodeProps& props);
// The description of the Props with that index; null past the last.
const spa_pod* buildPropInfo(spa_pod_builder& b, uint32_t index);
// DSP ports, one per channel, in the node's direction.
const spa_pod* buildPortConfig(spa_pod_builder& b, uint32_t id, spa_direction direction);
// A port's param of that id and index; its format and buffers only once it has a format.
const spa_pod* buildPortParam(spa_pod_builder& b, uint32_t id, uint32_t index, bool hasFormat);

// Emits each param of a list that passes filter, from start, at most max; build(builder, index)
// gives the param with that index or null past the last.
template <class Build>
int emitParams(spa_hook_list* hooks, int seq, uint32_t id, uint32_t start, uint32_t max,
               const spa_pod* filter, Build build) {
  uint8_t buffer[1024];
  spa_result_node_params result{};
  result.id = id;
  result.next = start;
  for (uint32_t count = 0; max == 0 || count < max;) {
    result.index = result.next++;
    spa_pod_builder b{};
    spa_pod_builder_init(&b, buffer, sizeof buffer);
    const spa_pod* param = build(b, result.index);
    if (!param) break;
    spa_pod* filtered = nullptr;
    if (spa_pod_filter(&b, &filtered, param, filter) < 0) continue;
    result.param = filtered;
    spa_node_emit_result(hooks, seq, 0, SPA_RESULT_TYPE_NODE_PARAMS, &result);
    ++count;
  }
  return 0;
}

}  // namespace plughost

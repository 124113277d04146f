/*
 * Builds and reads the SPA pods that describe a node and its ports: the node's format, volume and
 * port configuration, and each port's format, buffers, metadata and IO. The builders write into
 * the caller's spa_pod_builder and return a pointer into its memory, so a pod is usable only while
 * that buffer lives, and is null if the buffer was too small. readProps goes the other way and
 * merges a Props pod into a NodeProps. Nothing here keeps state between calls.
 */
#include "plughost/node_params.h"

#include <spa/param/audio/format-utils.h>
#include <spa/param/port-config.h>
#include <spa/param/props.h>
#include <spa/pod/iter.h>

#include <algorithm>

namespace plughost {

namespace {

// Shared by the format and the Props, so sample order, channelVolumes and channelMap agree: index
// 0 is front left, index 1 front right.
constexpr uint32_t kPositions[kChannels] = {SPA_AUDIO_CHANNEL_FL, SPA_AUDIO_CHANNEL_FR};

// The interleaved node-level format; the ports carry the mono DSP format that buildPortParam
// gives.
spa_audio_info_raw deviceFormat() {
  spa_audio_info_raw info{};
  info.format = SPA_AUDIO_FORMAT_F32;
  info.rate = kRate;
  info.channels = kChannels;
  for (uint32_t c = 0; c < kChannels; ++c) info.position[c] = kPositions[c];
  return info;
}

}  // namespace

const spa_pod* buildFormat(spa_pod_builder& b, uint32_t id) {
  spa_audio_info_raw format = deviceFormat();
  return spa_format_audio_raw_build(&b, id, &format);
}

const spa_pod* buildProps(spa_pod_builder& b, uint32_t id, const NodeProps& p) {
  spa_pod_frame f;
  spa_pod_builder_push_object(&b, &f, SPA_TYPE_OBJECT_Props, id);
  // The arguments are untyped key and value pairs: each value needs the SPA_POD macro of its type,
  // and the closing 0 ends the list.
  spa_pod_builder_add(
      &b, SPA_PROP_volume, SPA_POD_Float(p.volume), SPA_PROP_mute, SPA_POD_Bool(p.mute),
      SPA_PROP_channelVolumes,
      SPA_POD_Array(sizeof(float), SPA_TYPE_Float, kChannels, p.channelVolumes.data()),
      SPA_PROP_channelMap, SPA_POD_Array(sizeof(uint32_t), SPA_TYPE_Id, kChannels, kPositions),
      SPA_PROP_volumeBase, SPA_POD_Float(1.0f), SPA_PROP_volumeStep, SPA_POD_Float(1.0f / 65536.0f),
      0);
  return static_cast<const spa_pod*>(spa_pod_builder_pop(&b, &f));
}

// False, with props untouched, when param is null or not a Props object; true for any Props
// object, even one that changes nothing. Gains are stored as sent, without clamping.
bool readProps(const spa_pod* param, NodeProps& props) {
  if (!param || !spa_pod_is_object_type(param, SPA_TYPE_OBJECT_Props)) return false;
  // Starting from the current values lets a pod carry only what changed: a key that is absent or
  // has the wrong type keeps its old value.
  NodeProps next = props;
  const auto* object = reinterpret_cast<const spa_pod_object*>(param);
  const spa_pod_prop* prop;
  SPA_POD_OBJECT_FOREACH(object, prop) {
    switch (prop->key) {
      case SPA_PROP_volume:
        spa_pod_get_float(&prop->value, &next.volume);
        break;
      case SPA_PROP_mute:
        spa_pod_get_bool(&prop->value, &next.mute);
        break;
      // One value, say {0.5}, gives both channels 0.5; of six values the first two are used. An
      // empty array, or one not of floats, gives n = 0 and changes nothing, and the loop's n > 0
      // test also keeps n - 1 from wrapping.
      case SPA_PROP_channelVolumes: {
        float values[SPA_AUDIO_MAX_CHANNELS];
        uint32_t n =
            spa_pod_copy_array(&prop->value, SPA_TYPE_Float, values, SPA_AUDIO_MAX_CHANNELS);
        // A mono volume applies to both channels.
        for (uint32_t c = 0; c < kChannels && n > 0; ++c)
          next.channelVolumes[c] = values[std::min(c, n - 1)];
        break;
      }
      default:
        break;
    }
  }
  props = next;
  return true;
}

// Indexes 0 to 3 each describe one property; null from 4 on ends an enumeration.
const spa_pod* buildPropInfo(spa_pod_builder& b, uint32_t index) {
  switch (index) {
    case 0:
      return static_cast<const spa_pod*>(spa_pod_builder_add_object(
          &b, SPA_TYPE_OBJECT_PropInfo, SPA_PARAM_PropInfo, SPA_PROP_INFO_id,
          SPA_POD_Id(SPA_PROP_volume), SPA_PROP_INFO_description, SPA_POD_String("Volume"),
          SPA_PROP_INFO_type, SPA_POD_CHOICE_RANGE_Float(1.0f, 0.0f, 10.0f)));
    case 1:
      return static_cast<const spa_pod*>(spa_pod_builder_add_object(
          &b, SPA_TYPE_OBJECT_PropInfo, SPA_PARAM_PropInfo, SPA_PROP_INFO_id,
          SPA_POD_Id(SPA_PROP_mute), SPA_PROP_INFO_description, SPA_POD_String("Mute"),
          SPA_PROP_INFO_type, SPA_POD_CHOICE_Bool(false)));
    // With a container given, the type and range describe one element of the array.
    case 2:
      return static_cast<const spa_pod*>(spa_pod_builder_add_object(
          &b, SPA_TYPE_OBJECT_PropInfo, SPA_PARAM_PropInfo, SPA_PROP_INFO_id,
          SPA_POD_Id(SPA_PROP_channelVolumes), SPA_PROP_INFO_description,
          SPA_POD_String("Channel Volumes"), SPA_PROP_INFO_type,
          SPA_POD_CHOICE_RANGE_Float(1.0f, 0.0f, 10.0f), SPA_PROP_INFO_container,
          SPA_POD_Id(SPA_TYPE_Array)));
    case 3:
      return static_cast<const spa_pod*>(spa_pod_builder_add_object(
          &b, SPA_TYPE_OBJECT_PropInfo, SPA_PARAM_PropInfo, SPA_PROP_INFO_id,
          SPA_POD_Id(SPA_PROP_channelMap), SPA_PROP_INFO_description, SPA_POD_String("Channel Map"),
          SPA_PROP_INFO_type, SPA_POD_Id(SPA_AUDIO_CHANNEL_UNKNOWN), SPA_PROP_INFO_container,
          SPA_POD_Id(SPA_TYPE_Array)));
    default:
      return nullptr;
  }
}

// DSP mode stands for one mono port per channel instead of a single interleaved port.
const spa_pod* buildPortConfig(spa_pod_builder& b, uint32_t id, spa_direction direction) {
  return static_cast<const spa_pod*>(spa_pod_builder_add_object(
      &b, SPA_TYPE_OBJECT_ParamPortConfig, id, SPA_PARAM_PORT_CONFIG_direction,
      SPA_POD_Id(direction), SPA_PARAM_PORT_CONFIG_mode,
      SPA_POD_Id(SPA_PARAM_PORT_CONFIG_MODE_dsp)));
}

// Each id has a single entry, so any index but 0 ends the enumeration.
const spa_pod* buildPortParam(spa_pod_builder& b, uint32_t id, uint32_t index, bool hasFormat) {
  if (index != 0) return nullptr;
  switch (id) {
    case SPA_PARAM_EnumFormat:
    case SPA_PARAM_Format: {
      // EnumFormat offers the format at any time, while Format reports one only once it has been
      // set.
      if (id == SPA_PARAM_Format && !hasFormat) return nullptr;
      spa_audio_info_dsp dsp{};
      dsp.format = SPA_AUDIO_FORMAT_DSP_F32;
      return spa_format_audio_dsp_build(&b, id, &dsp);
    }
    case SPA_PARAM_Buffers:
      if (!hasFormat) return nullptr;
      // One block of mono floats, by default large enough for the longest cycle: 8192 frames * 4
      // bytes = 32768. The limit of 32 buffers matches the arrays in DeviceNode::Port, so change
      // them together.
      return static_cast<const spa_pod*>(spa_pod_builder_add_object(
          &b, SPA_TYPE_OBJECT_ParamBuffers, id, SPA_PARAM_BUFFERS_buffers,
          SPA_POD_CHOICE_RANGE_Int(2, 1, 32), SPA_PARAM_BUFFERS_blocks, SPA_POD_Int(1),
          SPA_PARAM_BUFFERS_size, SPA_POD_CHOICE_RANGE_Int(int(kMaxFrames * 4), 4, INT32_MAX),
          SPA_PARAM_BUFFERS_stride, SPA_POD_Int(4), SPA_PARAM_BUFFERS_align, SPA_POD_Int(16)));
    case SPA_PARAM_Meta:
      return static_cast<const spa_pod*>(spa_pod_builder_add_object(
          &b, SPA_TYPE_OBJECT_ParamMeta, id, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_Header),
          SPA_PARAM_META_size, SPA_POD_Int(sizeof(spa_meta_header))));
    case SPA_PARAM_IO:
      return static_cast<const spa_pod*>(spa_pod_builder_add_object(
          &b, SPA_TYPE_OBJECT_ParamIO, id, SPA_PARAM_IO_id, SPA_POD_Id(SPA_IO_Buffers),
          SPA_PARAM_IO_size, SPA_POD_Int(sizeof(spa_io_buffers))));
    default:
      return nullptr;
  }
}

}  // namespace plughost

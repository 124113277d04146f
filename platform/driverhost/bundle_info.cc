/*
 * Reads the property list under a bundle's Contents folder and follows two lookups in it: the
 * plug-in type's UUID leads to a list of factory UUIDs, and the first of these with a name in the
 * factories table gives the factory function. readBundleInfo drives the work. Its helpers turn a
 * missing entry, or one of the wrong type, into null or an empty string, so lookups chain without
 * checks between them.
 */
#include "driverhost/bundle_info.h"

#include <stdlib.h>
#include <strings.h>

#include <plist/plist.h>

#include "foundation/files.h"

namespace driverhost {

namespace {

const char* kPlugInTypeUUID = "443ABAB8-E7B3-491A-B985-BEB9187030DB";

// Owns the parsed tree. Nodes returned by dictItemNoCase point into it, so they are valid only
// while this object lives.
struct Plist {
  plist_t root = nullptr;
  ~Plist() {
    if (root) plist_free(root);
  }
};

std::string stringValue(plist_t node) {
  if (!node || plist_get_node_type(node) != PLIST_STRING) return {};
  char* value = nullptr;
  plist_get_string_val(node, &value);
  std::string out = value ? value : "";
  free(value);
  return out;
}

// The dictionary entry whose key equals key without regard to case (UUIDs are written both ways).
plist_t dictItemNoCase(plist_t dict, const std::string& key) {
  if (!dict || plist_get_node_type(dict) != PLIST_DICT) return nullptr;
  plist_dict_iter it = nullptr;
  plist_dict_new_iter(dict, &it);
  plist_t found = nullptr;
  for (;;) {
    char* k = nullptr;
    plist_t v = nullptr;
    plist_dict_next_item(dict, it, &k, &v);
    if (!v) {
      free(k);
      break;
    }
    bool same = k && strcasecmp(k, key.c_str()) == 0;
    free(k);
    if (same) {
      found = v;
      break;
    }
  }
  free(it);
  return found;
}

// The factory function and executable an Info.plist names for the plug-in type.
}  // namespace

bool readBundleInfo(const std::string& bundle, std::string& executable, std::string& factory,
                    std::string& error) {
  std::string path = bundle + "/Contents/Info.plist";
  foundation::FileContents file = foundation::readRegularFile(path, 16u << 20);
  if (file.status == foundation::ReadStatus::cannotOpen ||
      file.status == foundation::ReadStatus::notRegular) {
    error = "cannot read " + path;
    return false;
  }
  const std::string& data = file.text;
  if (!file || data.empty()) {
    error = path + " is empty or too large";
    return false;
  }
  Plist info;
  plist_from_memory(data.data(), uint32_t(data.size()), &info.root);
  if (!info.root || plist_get_node_type(info.root) != PLIST_DICT) {
    error = path + " is not a property list dictionary";
    return false;
  }
  plist_t types = dictItemNoCase(info.root, "CFPlugInTypes");
  plist_t factories = dictItemNoCase(info.root, "CFPlugInFactories");
  plist_t list = dictItemNoCase(types, kPlugInTypeUUID);
  if (list && plist_get_node_type(list) == PLIST_ARRAY) {
    // Stops at the first factory UUID that resolves to a name. The loop runs only while factory is
    // empty, so the caller must pass it in empty; text left in it would be taken as the answer.
    for (uint32_t i = 0; i < plist_array_get_size(list) && factory.empty(); ++i) {
      factory = stringValue(dictItemNoCase(factories, stringValue(plist_array_get_item(list, i))));
    }
  }
  if (factory.empty()) {
    error = path + " names no factory for the audio server plug-in type " + kPlugInTypeUUID;
    return false;
  }
  std::string name = stringValue(plist_dict_get_item(info.root, "CFBundleExecutable"));
  // With a slash the joined path could reach another folder, so "../x" fails here, while "Foo"
  // passes and yields Contents/MacOS/Foo under the bundle.
  if (name.empty() || name.find('/') != std::string::npos) {
    error = path + " names no executable (CFBundleExecutable)";
    return false;
  }
  executable = bundle + "/Contents/MacOS/" + name;
  return true;
}

}  // namespace driverhost

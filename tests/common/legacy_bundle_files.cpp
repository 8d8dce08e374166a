/*
 * Builds three legacy file contents in memory, two as fixed text and one as a binary property list
 * assembled node by node. The text functions return literals whose odd line ends, quoting and
 * values are the point of the fixture, so tidying them would change what the tests feed in. The
 * binary one builds a libplist tree, encodes it and copies the bytes into a string, which may hold
 * NUL bytes and must be written by its size.
 */
#include "legacy_bundle_files.h"

#include <plist/plist.h>

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <stdexcept>

#include "platform/plist_file.h"

namespace zarvek::testing {

std::string LegacyInfoPlist() {
  // The signature value is spelled ?\?\?\? so that two bare question marks never stand together
  // and start a trigraph; the string itself holds four plain question marks.
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!DOCTYPE plist PUBLIC \"-//Apple Computer//DTD PLIST 1.0//EN\" "
         "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
         "<plist version=\"1.0\">\n"
         "<dict>\n"
         "\t<key>CFBundleDevelopmentRegion</key>\n\t<string>English</string>\n"
         "\t<key>CFBundleExecutable</key>\n\t<string>Sample</string>\n"
         "\t<key>CFBundleGetInfoString</key>\n\t<string>Sample 1.5</string>\n"
         "\t<key>CFBundleIconFile</key>\n\t<string>Sample.icns</string>\n"
         "\t<key>CFBundleInfoDictionaryVersion</key>\n\t<string>6.0</string>\n"
         "\t<key>CFBundleName</key>\n\t<string>Sample 1.5</string>\n"
         "\t<key>CFBundlePackageType</key>\n\t<string>APPL</string>\n"
         "\t<key>CFBundleShortVersionString</key>\n\t<string>Sample 1.5</string>\n"
         "\t<key>CFBundleSignature</key>\n\t<string>?\?\?\?</string>\n"
         "\t<key>CFBundleVersion</key>\n\t<string>1.5</string>\n"
         "\t<key>NSMainNibFile</key>\n\t<string>MainMenu</string>\n"
         "\t<key>NSPrincipalClass</key>\n\t<string>NSApplication</string>\n"
         "</dict>\n"
         "</plist>\n";
}

std::string LegacyInfoPlistStrings() {
  return "/* Localized versions of Info.plist keys */\r\n"
         "\r\n"
         "CFBundleName = \"Sample\";\r\n"
         "CFBundleShortVersionString = \"Sample 1.5 (engine 2.5)\";\r\n"
         "CFBundleGetInfoString = \"Sample 1.5 (engine 2.5), Copyright 2003 Example\";\r\n"
         "NSHumanReadableCopyright = \"Copyright 2003 Example\";\r\n";
}

namespace {

// Appending hands each new string node to the array. The array has no owner of its own when it is
// returned, so the caller must attach it to a parent or free it.
plist_t Strings(std::initializer_list<const char*> items) {
  plist_t array = plist_new_array();
  for (const char* item : items) plist_array_append_item(array, plist_new_string(item));
  return array;
}

}  // namespace

std::string KeyedArchiveBinaryPlist() {
  // Only the root needs an owner: setting or appending a node passes it to its parent, so freeing
  // the root frees the whole tree, also when the encoding below fails and throws.
  installer::platform::PlistPtr owned(plist_new_dict());
  plist_t root = owned.get();
  plist_dict_set_item(root, "$archiver", plist_new_string("NSKeyedArchiver"));
  plist_dict_set_item(root, "$version", plist_new_uint(100000));
  plist_t top = plist_new_dict();
  plist_dict_set_item(top, "IB.objectdata", plist_new_uid(1));
  plist_dict_set_item(root, "$top", top);

  // The UIDs are positions in this array, so the append order is fixed: 0 is "$null", 1 the data
  // object that $top names, 2 its class and 3 the menu that NSRoot names. An object inserted
  // earlier would shift these numbers.
  plist_t objects = plist_new_array();
  plist_array_append_item(objects, plist_new_string("$null"));
  plist_t data = plist_new_dict();
  plist_dict_set_item(data, "NSRoot", plist_new_uid(3));
  plist_dict_set_item(data, "NSNextOid", plist_new_uint(270));
  plist_dict_set_item(data, "$class", plist_new_uid(2));
  plist_array_append_item(objects, data);
  plist_t dataClass = plist_new_dict();
  plist_dict_set_item(dataClass, "$classname", plist_new_string("NSIBObjectData"));
  plist_dict_set_item(dataClass, "$classes", Strings({"NSIBObjectData", "NSObject"}));
  plist_array_append_item(objects, dataClass);
  plist_t menu = plist_new_dict();
  plist_dict_set_item(menu, "NSTitle", plist_new_string("MainMenu"));
  plist_dict_set_item(menu, "NSMenuItems", plist_new_array());
  plist_dict_set_item(menu, "NSEnabled", plist_new_bool(1));
  plist_array_append_item(objects, menu);
  plist_dict_set_item(root, "$objects", objects);

  char* bytes = nullptr;
  uint32_t length = 0;
  plist_to_bin(root, &bytes, &length);
  if (bytes == nullptr) throw std::runtime_error("plist_to_bin failed");
  // The buffer comes from libplist and goes back through its own free function, even if building
  // the string throws.
  std::unique_ptr<char, void (*)(char*)> encoded(bytes, plist_to_bin_free);
  return std::string(encoded.get(), length);
}

}  // namespace zarvek::testing

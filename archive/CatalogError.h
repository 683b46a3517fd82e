#pragma once
// The catalog's own errors (database errors are SqliteError, passed on
// unchanged).
//
//   unknownAsset(id)        no asset row with that identifier
//   unknownResource(id)     no resource row with that id (-1: a row without id)
//   corrupt(text)           a stored value that cannot be understood; texts
//                           "resource type <v>", "resource state <v>",
//                           "asset kind <v>" (and "albums_json of <asset>",
//                           "keywords_json of <asset>" for JSON columns)
//   damaged(text)           the database file itself is damaged (SQLite found
//                           a malformed page, or the file is no database);
//                           text is SQLite's description, without the
//                           statement. The catalog sets itself aside: the
//                           next open moves the file away and starts afresh
//   inUse(text)             another process holds the catalog; text names
//                           the file and, when known, that process's id
//   closed                  the catalog was closed (Catalog::close)
// what(): "unknown asset <id>", "unknown resource <id>", "corrupt catalog
// value: <text>", "the catalog is damaged (<text>); it will be set aside and
// rebuilt from the copies on the share", "<text>", "the catalog is closed".
#include <cstdint>
#include <stdexcept>
#include <string>

namespace kv {

class CatalogError : public std::runtime_error {
 public:
  enum class Case { unknownAsset, unknownResource, corrupt, damaged, inUse, closed };

  static CatalogError unknownAsset(std::string assetID);
  static CatalogError unknownResource(std::int64_t rowID);
  static CatalogError corrupt(std::string text);
  static CatalogError damaged(std::string text);
  static CatalogError inUse(std::string text);
  static CatalogError closed();

  Case kind() const noexcept { return case_; }
  const std::string& assetID() const noexcept { return text_; }  // unknownAsset
  std::int64_t resourceID() const noexcept { return rowID_; }    // unknownResource
  const std::string& text() const noexcept { return text_; }     // corrupt, damaged, inUse

 private:
  CatalogError(Case c, std::string text, std::int64_t rowID, const std::string& message);

  Case case_;
  std::string text_;
  std::int64_t rowID_ = 0;
};

}  // namespace kv

#pragma once
// Human names for the PBX's extensions (klapky): the names file, the shared
// store that the web handlers read, and the validated, atomic replacement of
// the whole set.
//
// The file is UTF-8 text, one "extension;name" record a line, ";" between
// fields, standard double-quote quoting, "#" as the very first character of a
// line making a comment, a header record "klapka;meno". SaveExtNames writes it
// and LoadExtNames reads it back.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"
#include "util/mutex.h"
#include "util/text_map.h"

// One extension with its name, as exchanged with the web page (JSON keys
// "ext" and "name") and handed to the writer. Name may be empty.
struct ExtNameRow {
  std::string Ext;
  std::string Name;

  bool operator==(const ExtNameRow&) const = default;
};

// The longest name, in Unicode code points, that validation accepts.
inline constexpr size_t maxExtNameLen = 60;

// A map from extension to name. Keys and values are never empty: an extension
// without a name is absent. A plain value; not safe for concurrent change.
class ExtNames {
 public:
  // Gives `ext` the name `name`; an empty name removes `ext`. The caller
  // passes trimmed texts; an empty `ext` is ignored.
  void Set(std::string ext, std::string name);

  // The name of `ext`, or empty text when it has none. The view stays valid
  // until this map is changed or destroyed.
  std::string_view Name(std::string_view ext) const;

  // `ext` + " – " + name (space, U+2013, space) when `ext` has a name,
  // otherwise `ext` alone.
  std::string Label(std::string_view ext) const;

  size_t size() const { return names_.size(); }
  bool empty() const { return names_.empty(); }
  // Iteration in no particular order; elements are pair<const string, string>.
  auto begin() const { return names_.begin(); }
  auto end() const { return names_.end(); }

  bool operator==(const ExtNames&) const = default;

 private:
  TextMap<std::string> names_;
};

// Reads the names file at `path`. An empty path or a missing file gives no
// names and no error. Any other open or read failure, a path that is no
// ordinary file (a FIFO, a device), text that is not valid UTF-8 or a
// malformed file (either error names line and column) gives an error and
// nothing of the file is used. A byte-order mark at the start is skipped.
// Records with fewer than two fields, an empty extension or name after
// trimming Unicode white space, or the extension "klapka" in any letter case
// are skipped; a later record for an extension wins.
Result<ExtNames> LoadExtNames(const std::string& path);

// The shared, file-backed set of names. Created once at start-up and kept for
// the life of the process. Any thread may call any member: lookups share a
// read-write lock, Replace takes it exclusively while it writes the file and
// installs the new map, so a reader sees the old names or the new ones whole,
// and never names that are not on disk.
class ExtNameStore {
 public:
  // A store for the file at `path` (empty: names cannot be saved) holding
  // `names`. Does not read the file; see NewExtNameStore.
  explicit ExtNameStore(std::string path, ExtNames names = {});

  ExtNameStore(const ExtNameStore&) = delete;
  ExtNameStore& operator=(const ExtNameStore&) = delete;

  // The name of `ext`; empty text when it has none.
  std::string Name(std::string_view ext) const;
  // ExtNames::Label of the current names.
  std::string Label(std::string_view ext) const;
  // The number of named extensions.
  size_t Count() const;
  // A copy of the current names, owned by the caller.
  ExtNames All() const;

  // True when a file path is set. `path` never changes: no lock is taken.
  bool Editable() const { return !path_.empty(); }
  const std::string& Path() const { return path_; }

  // Replaces the whole set of names with `rows` (in the page's order): fails
  // with "cesta k súboru s menami klapiek nie je nastavená (ext_names v
  // config.json)" when no path is set, with the messages of
  // normalizeExtNameRows when a row is invalid, or with the error of
  // SaveExtNames. On any failure file and names stay as they were; on success
  // the file holds the clean rows and the names are those with a name.
  Status Replace(const std::vector<ExtNameRow>& rows);

 private:
  mutable SharedMutex mu_;
  const std::string path_;
  ExtNames names_ GUARDED_BY(mu_);  // replaced whole, never changed in place
};

struct NewExtNameStoreResult {
  std::unique_ptr<ExtNameStore> store;  // never null, usable also beside an error
  Status loaded;                        // the failure of LoadExtNames, if any
};

// Reads the file at `path` into a new store. When reading fails the store has
// no names but keeps `path`, so a later save replaces the unreadable file.
NewExtNameStoreResult NewExtNameStore(const std::string& path);

// Result of normalizeExtNameRows.
struct NormalizedExtNames {
  std::vector<ExtNameRow> rows;  // trimmed, sorted by extLess, unnamed rows included
  ExtNames names;                // the rows that have a name
};

// Validates and cleans the rows of one save. Both texts of a row are trimmed
// of Unicode white space; a row with an empty extension is dropped. The first
// invalid row stops the whole operation, with one of (in the order checked):
//   "neplatná klapka %q"  the extension is over 32 bytes, contains ";", CR,
//       LF or a double quote, begins with "#" or equals "klapka" in any letter
//       case (the last two would not survive a reload of the file);
//   "meno klapky %s nesmie obsahovať bodkočiarku, úvodzovky ani zalomenie riadka";
//   "meno klapky %s je dlhšie ako 60 znakov"  (over maxExtNameLen code points);
//   "klapka %s je v zozname dvakrát"  (the same trimmed extension, exactly).
Result<NormalizedExtNames> normalizeExtNameRows(const std::vector<ExtNameRow>& rows);

// True when `ext` fits a record of the names file unquoted: at most 32 bytes
// and none of ";", CR, LF and the double quote. The files beside the names
// file hold extensions under the same rule.
bool IsStorableExt(std::string_view ext);

// The order of extensions: those made only of the ASCII digits 0-9 come first,
// a shorter one before a longer one, equal lengths byte-wise; all others
// follow, byte-wise (9, 10, 100, 007 < 100, then *97, A1, a1).
bool extLess(std::string_view a, std::string_view b);

// Writes `rows` (clean and sorted, as normalizeExtNameRows gives them) as the
// whole names file at `path`: the content goes to a new file
// ".klapky-<random>.tmp" (mode 0600) in the same directory, is flushed to
// stable storage and renamed over `path`. `path` holds its old content or the
// complete new one, never a part; the temporary file is gone on every way
// out. Errors are the system's, "<path>: <system text>".
Status SaveExtNames(const std::string& path, const std::vector<ExtNameRow>& rows);

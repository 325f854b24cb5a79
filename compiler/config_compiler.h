// The configuration compiler: keyword text in, ConfigRecord out. The command-line
// flow around it (banner, key wait, loading and saving) is in kilto_program.h.
#pragma once

#include <functional>
#include <istream>
#include <string>
#include <string_view>

#include "common/config_record.h"

namespace tamb {

// A physical line is read in pieces of at most this many characters, the line end
// included; the rest of a longer line is read as the next line.
constexpr size_t kConfigLineMax = 1023;

// Where the compiler writes the lines it echoes and its messages.
using ConsoleSink = std::function<void(std::string_view)>;

// The values kilto writes for fields the text does not set. Loaded bytes that no
// keyword sets (array entries beyond the counts, exitinfo_path, options bits 8-15,
// the padding and reserved bytes) are kept.
void set_compiler_defaults(ConfigRecord& record);

// Applies one line as read (line end included). Skipped lines print nothing; every
// other line is echoed as it stands and then matched against the keywords.
void compile_line(std::string_view line, ConfigRecord& record, const ConsoleSink& out);

// set_compiler_defaults, then compile_line for each line of `text`.
void compile_config(std::istream& text, ConfigRecord& record, const ConsoleSink& out);

// Appends the separator a directory prefix lacks: a backslash when the path uses
// backslashes or is empty (so an empty value stores "\"), otherwise "/".
std::string with_separator(std::string path);

}  // namespace tamb

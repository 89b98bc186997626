// quirelle-convert --batch: many documents from one manifest, one JSON object per line:
//   {"output": "a.pdf", "inputs": ["p1.tif", "p2.jpg"], "options": {"paper": "letter", "pdfa": true}}
// "options" holds the command line's document options by their long names without dashes (values
// as strings, true for flags), over the options of the command line itself. Every line is checked
// before anything is made; a bad line is refused by its number. --shard K/N makes only the lines
// whose number is K modulo N, so that N processes share a manifest without talking to each other;
// --skip-existing leaves out documents whose output exists (outputs appear only when whole), so a
// run done again makes only what is missing; --report appends one JSON line per document.
//
// The documents are made in order through one set of page workers: the pages of the next document
// are made while the one before is written, and each finished document is put in place (its data
// flushed to disk, then renamed) on a thread of its own, so that the disk's flushes overlap.
#pragma once

#include "cli/options.h"

namespace quirelle {

// Runs the batch the command line's options describe (run.batch names the manifest). Returns 0
// when every document of this share was made (or exists, with --skip-existing), 3 when some could
// not be made, 2 for a bad manifest line or option (nothing is made), 1 when the manifest cannot
// be read or the report cannot be written.
int RunBatch(const Options& run);

}  // namespace quirelle

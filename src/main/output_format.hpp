#pragma once
// How a command reports to standard output.

namespace dm {

enum class OutputFormat {
  Text,  // progress lines and log lines for a person
  Json,  // one JSON document for a program, and no progress lines
};

}  // namespace dm

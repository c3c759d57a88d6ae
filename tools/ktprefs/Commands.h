#pragma once

#include "CommandLine.h"

// One file per command, each defining its entry here.
namespace ktprefs {

extern const Command kPathCommand;
extern const Command kListCommand;
extern const Command kReadCommand;
extern const Command kReadTypeCommand;
extern const Command kKeysCommand;
extern const Command kWriteCommand;
extern const Command kRenameCommand;
extern const Command kDeleteCommand;
extern const Command kExportCommand;
extern const Command kImportCommand;
extern const Command kConvertCommand;
extern const Command kLintCommand;
extern const Command kWatchCommand;

}  // namespace ktprefs

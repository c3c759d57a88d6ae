#pragma once

#include <string>

#include <QList>

class QCommandLineOption;

// A --help text laid out as GNU programs lay theirs out: the usage line, the description, the
// options in two columns and what the exit statuses mean. help2man reads it back into a manual
// page, so the shape matters as much as the words.
std::string gnuHelpText(const char* synopsis, const char* description,
                        const QList<QCommandLineOption>& options, const char* exitStatus);

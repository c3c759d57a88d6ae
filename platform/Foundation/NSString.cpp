#include "NSString.h"

std::string stringWithFormat(std::string_view format, std::initializer_list<std::string_view> arguments) {
  std::string out;
  out.reserve(format.size() + 64);
  auto next = arguments.begin();
  for (std::size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    if (c == '%' && i + 1 < format.size()) {
      char conversion = format[i + 1];
      if (conversion == '@') {
        if (next != arguments.end()) {
          out.append(*next++);
        }
        ++i;
        continue;
      }
      if (conversion == '%') {
        out.push_back('%');
        ++i;
        continue;
      }
    }
    out.push_back(c);
  }
  return out;
}

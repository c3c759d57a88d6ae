#include "AppKit/SheetPresenter.h"

// Out of line, so the interface's type information lives in the platform library alone.
SheetPresenter::~SheetPresenter() = default;

#pragma once
// Brings a top-level window forward: the first time centred on the primary
// screen at its own size, later where the user left it. Interface thread only.
class QWidget;

namespace kv {

// `placed` is the window's own flag, set once it has been centred.
void presentWindow(QWidget& window, bool& placed);

}  // namespace kv

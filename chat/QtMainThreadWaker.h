#pragma once
// Connects the library's main-thread calls to the Qt event loop: a receive thread that hands a
// frame to the GUI thread posts a call of CheckSynchronize to the application object, so the
// GUI thread runs listeners between its other events, in the order the frames came.
//
// Make one on the GUI thread after the QApplication and before any connection exists, and let
// it go only after every connection is closed.

namespace korvan::chat {

class TQtMainThreadWaker {
 public:
  TQtMainThreadWaker();
  ~TQtMainThreadWaker();
  TQtMainThreadWaker(const TQtMainThreadWaker&) = delete;
  TQtMainThreadWaker& operator=(const TQtMainThreadWaker&) = delete;
};

}  // namespace korvan::chat

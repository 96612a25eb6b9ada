// Uses the installed headers and library: encodes a frame and takes the default adapter.
#include <iostream>

#include "korvan/adapters/KRAdapterRegistry.h"
#include "korvan/wire/KRStompEncoder.h"
#include "korvan/wire/KRStompFrame.h"

int main() {
  korvan::TKRStompFrame frame("SEND");
  frame.AddHeader("destination", "/queue/a");
  const std::string bytes = korvan::EncodeFrame(frame, 3);
  const std::string adapter = korvan::CreateDefaultAdapter()->GetAdapterClassName();
  std::cout << bytes.size() << ' ' << adapter << '\n';
  return bytes.size() == 28 && adapter == "TKRCommAdapterIndy" ? 0 : 1;
}

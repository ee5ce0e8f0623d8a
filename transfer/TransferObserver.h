// Hears the transfer's start and end as the protocol goes through them, for what must happen at
// those moments (a load waiting for the transfer's end), apart from what the window is shown.
#pragma once

class TransferObserver {
 public:
  virtual ~TransferObserver() = default;
  // A handshake begins (block 1 comes next), before the window is told.
  virtual void HandshakeStarting() = 0;
  // The last block has gone and its completion text has been shown.
  virtual void TransferFinished() = 0;
};

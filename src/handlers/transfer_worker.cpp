// The Linux form of one account's transfer.
#include "handlers/transfer.h"

namespace korvel::handlers {

TransferOne linuxTransferOne(database::DB& /*db*/, const config::Config& /*cfg*/) {
  return [](const StartTransferRequest& /*request*/, const TransferAccountInput& /*account*/,
            const std::string& /*scratch*/, const std::function<void(std::string_view, std::string_view)>& set) {
    set(kTransferFailed, "Transfers of accounts are not available on this server yet");
  };
}

}  // namespace korvel::handlers

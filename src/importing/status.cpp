#include "importing/status.h"

#include <mutex>

void StavPripojenia::Uspech(const std::string& kolektor) {
  TimePoint now = std::chrono::system_clock::now();
  std::unique_lock lock(mu_);
  pripojene_ = true;
  chyba_.clear();
  kolektor_ = kolektor;
  posledny_ = now;
}

void StavPripojenia::Chyba(const Error& err, FailedPart part) {
  std::unique_lock lock(mu_);
  pripojene_ = false;
  chyba_ = err.message;
  part_ = part;
}

InfoPripojenia StavPripojenia::Info() const {
  std::shared_lock lock(mu_);
  std::string zdroj;
  if (!chyba_.empty()) zdroj = part_ == FailedPart::kLocalDatabase ? "databaza" : "ustredna";
  return InfoPripojenia{chyba_, kolektor_, pripojene_, posledny_, std::move(zdroj)};
}

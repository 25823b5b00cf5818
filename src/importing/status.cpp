#include "importing/status.h"

void StavPripojenia::Uspech(const std::string& kolektor) {
  TimePoint now = std::chrono::system_clock::now();
  WriterLock lock(mu_);
  pripojene_ = true;
  chyba_.clear();
  kolektor_ = kolektor;
  posledny_ = now;
}

void StavPripojenia::Chyba(const Error& err, FailedPart part) {
  WriterLock lock(mu_);
  pripojene_ = false;
  chyba_ = err.message;
  part_ = part;
}

InfoPripojenia StavPripojenia::Info() const {
  ReaderLock lock(mu_);
  std::string zdroj;
  if (!chyba_.empty()) zdroj = part_ == FailedPart::kLocalDatabase ? "databaza" : "ustredna";
  return InfoPripojenia{chyba_, kolektor_, pripojene_, posledny_, std::move(zdroj)};
}

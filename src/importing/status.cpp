/*
 * Keeps the import's connection status under one shared mutex: a success or a failure replaces it
 * under the writer lock, and Info copies it under the reader lock, naming the failed part only
 * while an error text is held.
 */
#include "importing/status.h"

void StavPripojenia::Uspech(const std::string& kolektor) {
  TimePoint now = std::chrono::system_clock::now();
  WriterLock lock(mu_);
  connected_ = true;
  error_.clear();
  collector_ = kolektor;
  last_success_ = now;
}

void StavPripojenia::Chyba(const Error& err, FailedPart part) {
  WriterLock lock(mu_);
  connected_ = false;
  error_ = err.message;
  part_ = part;
}

InfoPripojenia StavPripojenia::Info() const {
  ReaderLock lock(mu_);
  std::string zdroj;
  if (!error_.empty()) zdroj = part_ == FailedPart::kLocalDatabase ? "databaza" : "ustredna";
  return InfoPripojenia{error_, collector_, connected_, last_success_, std::move(zdroj)};
}

/*
 * Keeps the import connection state under one lock: Uspech records success, collector and time;
 * Chyba records failure, keeping the last success; Info copies a snapshot under a shared lock.
 */
#include "collector/status.h"

#include <mutex>

void StavPripojenia::Uspech(const std::string& kolektor) {
  TimePoint now = std::chrono::system_clock::now();
  std::unique_lock lock(mu_);
  pripojene_ = true;
  chyba_.clear();
  kolektor_ = kolektor;
  posledny_ = now;
}

void StavPripojenia::Chyba(const Error& err) {
  std::unique_lock lock(mu_);
  pripojene_ = false;
  chyba_ = err.message;
}

InfoPripojenia StavPripojenia::Info() const {
  std::shared_lock lock(mu_);
  return InfoPripojenia{chyba_, kolektor_, pripojene_, posledny_};
}

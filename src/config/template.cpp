// Placeholder until configuration deployment lands.
namespace relaydeck::config {}

// Carrier of the precompiled header; intentionally empty.

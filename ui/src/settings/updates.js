export function setupUpdates() {}

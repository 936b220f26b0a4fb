export function setupWhatsNew() {}

import { invoke } from '../core.js';

// Opens a mail, telephone or web address with the system's default handler. Naming a program
// (`openWith`) is refused by the shell's scope.
export function openUrl(url, openWith) {
  const args = { url };
  if (openWith !== undefined) args.with = openWith;
  return invoke('plugin:opener|open_url', args);
}

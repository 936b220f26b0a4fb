// Ending and restarting the program (after an update).
import { invoke } from './core.js';

export function exit(code = 0) {
  return invoke('plugin:process|exit', { code });
}

export function restart() {
  return invoke('plugin:process|restart');
}

// What the shell knows about the application.
import { invoke } from './core.js';

export function getVersion() {
  return invoke('plugin:app|version');
}

export function getName() {
  return invoke('plugin:app|name');
}

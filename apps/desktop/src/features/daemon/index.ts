// The daemon settings' public face: the settings section and whether the page runs in the desktop program.
export { AdapterConfigSection } from './AdapterConfigSection';
export { isDesktopShell } from './tandrel-bridge';

// What was built: filled in by the page's build (vite.config.ts).
export const APP_VERSION: string = __VELMORA_APP_VERSION__;
/** "YYYY-MM-DD HH:MM:SS UTC" */
export const BUILD_TIME: string = __VELMORA_BUILD_TIME__;
/** 40 lower-case hex digits. */
export const GIT_COMMIT: string = __VELMORA_GIT_COMMIT__;

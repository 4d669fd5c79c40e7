/// <reference types="vite/client" />

/** The service host of this build (relay, account server), from velmora.settings.json. */
declare const __VELMORA_SERVICE_HOST__: string;

/** A page of the local flavour, built for the stand-in on loopback (`npm run build:local`). */
declare const __VELMORA_LOCAL_ROAD__: boolean;

/** The agent token a generated daemon configuration carries until the user enters one, from velmora.settings.json. */
declare const __VELMORA_AGENT_TOKEN__: string;

/** The program's version, the build's UTC time and the built source revision. */
declare const __VELMORA_APP_VERSION__: string;
declare const __VELMORA_BUILD_TIME__: string;
declare const __VELMORA_GIT_COMMIT__: string;

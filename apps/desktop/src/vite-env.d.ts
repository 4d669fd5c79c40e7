/// <reference types="vite/client" />

/** The service host of this build (relay, account server), from velmora.settings.json. */
declare const __VELMORA_SERVICE_HOST__: string;

/** The agent token a generated daemon configuration carries until the user enters one, from velmora.settings.json. */
declare const __VELMORA_AGENT_TOKEN__: string;

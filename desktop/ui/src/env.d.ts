declare const __MURVO_AUTH_URL__: string;
declare const __MURVO_KEY_SERVICE_URL__: string;
declare const __MURVO_NOTIFICATIONS_URL__: string;
declare const __MURVO_BASE_IMAGE_REMOTE__: string;
declare const __MURVO_VOICE_URL__: string;
declare const __MURVO_PUSH_KEY__: string;
declare const __MURVO_CHAT_URL__: string;

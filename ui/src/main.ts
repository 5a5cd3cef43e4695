import { createPinia } from 'pinia'
import { createApp } from 'vue'
import App from './App.vue'
import { createHubRouter } from './router'
import { hydrateFromLocalConfig } from './startup'
import 'vue-sonner/style.css'
import './style.css'

const app = createApp(App)
app.use(createPinia())
app.use(createHubRouter())
app.mount('#app')
void hydrateFromLocalConfig()

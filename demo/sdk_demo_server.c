/*
 * Demonstration server: accepts one connection from sdk_demo_client and echoes each message,
 * continuing the client's business transaction "Checkout" from the received correlation
 * header and making an exit call of its own. It talks to the local controller over HTTPS
 * (see scripts/demo).
 */
#include <velanor.h>

#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

/* The build may move the ports (the demonstration test runs beside other programs). */
#ifndef DEMO_CONTROLLER_PORT
#define DEMO_CONTROLLER_PORT 443
#endif
#ifndef DEMO_ECHO_PORT
#define DEMO_ECHO_PORT 8080
#endif

#define MAX 800
#define REPLY 32
#define REPLY_SENT 30

static const char kAppName[] = "VelanorDemo";
static const char kTierName[] = "ServerTier";
static const char kNodeName[] = "ServerNode1";
static const char kControllerHost[] = "localhost";
static const char kAccountName[] = "demoaccount";
static const char kAccessKey[] = "kqzvtmwplrhd";
static const char kBackendName[] = "liability check";
static const char kBackendHost[] = "liability.demo.invalid";

static void func(int connfd) {
    char buff[MAX];
    char reply[REPLY];
    for (;;) {
        memset(buff, 0, sizeof buff);
        /* The last byte stays zero, so the text always ends inside the buffer. */
        ssize_t received = read(connfd, buff, sizeof buff - 1);
        if (received <= 0) {
            /* The client went away without saying "exit". */
            break;
        }
        printf("\nFrom client: %s\t : ", buff);

        vln_bt_handle btHandle = vln_bt_begin("Checkout", buff);
        vln_bt_enable_snapshot(btHandle);

        /* Room for the text, its line feed and the zero byte within the sent part. */
        memset(reply, 0, sizeof reply);
        size_t length = strnlen(buff, REPLY_SENT - 2);
        memcpy(reply, buff, length);
        reply[length] = '\n';
        write(connfd, reply, REPLY_SENT);

        if (strncmp(buff, "exit", 4) == 0) {
            printf("Server Exit...\n");
            break;
        }

        vln_backend_declare("HTTP", kBackendName);

        vln_exitcall_handle ecHandle = vln_exitcall_begin(btHandle, kBackendName);
        vln_exitcall_get_correlation_header(ecHandle);
        vln_exitcall_set_details(ecHandle, "server backend call");
        vln_exitcall_end(ecHandle);

        if (vln_backend_set_identifying_property(kBackendName, "HOST", kBackendHost)) {
            printf("Error: vln_backend_set_identifying_property: ");
        }
        if (vln_backend_prevent_agent_resolution(kBackendName)) {
            printf("Error: vln_backend_prevent_agent_resolution");
        }
        if (vln_backend_add(kBackendName)) {
            printf("Error: vln_backend_add");
        }

        sleep(1);
        vln_bt_end(btHandle);
    }
}

int main(void) {
    vln_config* cfg = vln_config_init();
    vln_config_set_app_name(cfg, kAppName);
    vln_config_set_tier_name(cfg, kTierName);
    vln_config_set_node_name(cfg, kNodeName);
    vln_config_set_controller_host(cfg, kControllerHost);
    vln_config_set_controller_port(cfg, DEMO_CONTROLLER_PORT);
    vln_config_set_controller_account(cfg, kAccountName);
    vln_config_set_controller_access_key(cfg, kAccessKey);
    vln_config_set_controller_use_ssl(cfg, 1);
    if (vln_sdk_init(cfg)) {
        printf("Error: sdk init: \n");
    }

    int sockfd = socket(AF_INET, SOCK_STREAM, 0);
    if (sockfd == -1) {
        printf("socket creation failed...\n");
        return 0;
    }
    printf("Socket successfully created..\n");

    struct sockaddr_in servaddr;
    memset(&servaddr, 0, sizeof servaddr);
    servaddr.sin_family = AF_INET;
    servaddr.sin_addr.s_addr = htonl(INADDR_ANY);
    servaddr.sin_port = htons(DEMO_ECHO_PORT);
    if (bind(sockfd, (struct sockaddr*)&servaddr, sizeof servaddr) != 0) {
        printf("socket bind failed...\n");
        return 0;
    }
    printf("Socket successfully binded..\n");

    if (listen(sockfd, 5) != 0) {
        printf("Listen failed...\n");
        return 0;
    }
    printf("Server listening..\n");

    struct sockaddr_in cli;
    socklen_t len = sizeof cli;
    int connfd = accept(sockfd, (struct sockaddr*)&cli, &len);
    if (connfd < 0) {
        printf("server accept failed...\n");
        return 0;
    }
    printf("server accept the client...\n");

    func(connfd);
    close(sockfd);
    return 0;
}
